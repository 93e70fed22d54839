// A headless host whose page can stop taking events: while it holds, every event and channel
// message waits here in order, with its charge (see command::OutputBudget), as in the queue of a
// page that does not read; release() hands them on to the sink and lets the charges go. Not
// holding, it is the headless host.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "command/headless_host.hpp"

namespace vemro::testing {

class HoldingHost : public command::HeadlessHost {
 public:
  using HeadlessHost::HeadlessHost;
  ~HoldingHost() override {
    std::deque<Held> dropped;
    {
      std::lock_guard lk(m_);
      gone_ = true;
      dropped.swap(held_);
      bytes_ = 0;
    }
    dropped.clear();  // outside the lock: a charge let go wakes a relay through the pool
    join();
  }

  void emit(std::string_view event, std::string payload) override { emit_charged(event, std::move(payload), nullptr); }
  void emit_charged(std::string_view event, std::string payload, command::Charge charge) override {
    {
      std::lock_guard lk(m_);
      if (gone_) return;  // the page is gone: dropped, and its charge let go
      if (holding_) {
        bytes_ += payload.size();
        held_.push_back(Held{std::string(event), std::move(payload), std::move(charge)});
        return;
      }
    }
    HeadlessHost::emit(event, std::move(payload));
  }

  // Channel messages come out as events named after the channel, held like the others.
  Result<std::shared_ptr<command::Channel>, std::string> channel_from_arg(const Json& arg) override {
    VEMRO_TRY_VOID(HeadlessHost::channel_from_arg(arg));
    return std::shared_ptr<command::Channel>(
        std::make_shared<HeldChannel>(*this, arg.at("__channel").get<std::string>()));
  }

  void hold() {
    std::lock_guard lk(m_);
    holding_ = true;
  }
  // Hands on everything held, in order, then every event as it comes.
  void release() {
    for (;;) {
      std::deque<Held> taken;
      {
        std::lock_guard lk(m_);
        if (held_.empty()) {
          holding_ = false;
          return;
        }
        taken.swap(held_);
        bytes_ = 0;
      }
      for (auto& h : taken) HeadlessHost::emit(h.event, std::move(h.payload));
    }
  }

  // The payload bytes held now, and how many events.
  size_t held_bytes() {
    std::lock_guard lk(m_);
    return bytes_;
  }
  size_t held_events() {
    std::lock_guard lk(m_);
    return held_.size();
  }
  std::string last_held_event() {
    std::lock_guard lk(m_);
    return held_.empty() ? "" : held_.back().event;
  }

 private:
  class HeldChannel : public command::Channel {
   public:
    HeldChannel(HoldingHost& host, std::string name) : host_(host), name_(std::move(name)) {}
    void send(std::string json_text) override { host_.emit_charged(name_, std::move(json_text), nullptr); }
    void send_charged(std::string json_text, command::Charge charge) override {
      host_.emit_charged(name_, std::move(json_text), std::move(charge));
    }

   private:
    HoldingHost& host_;
    std::string name_;
  };
  struct Held {
    std::string event, payload;
    command::Charge charge;
  };
  std::mutex m_;
  bool holding_ = false;
  bool gone_ = false;
  std::deque<Held> held_;
  size_t bytes_ = 0;
};

}  // namespace vemro::testing
