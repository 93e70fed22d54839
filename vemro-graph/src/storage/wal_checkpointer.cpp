#include "storage/wal_checkpointer.hpp"

#include <sqlite3.h>

namespace vemro {

WalCheckpointer::WalCheckpointer(db::sqlite::Connection& writer, std::string path, int pages)
    : writer_(&writer), path_(std::move(path)), pages_(pages) {
  thread_ = std::thread([this] { loop(); });
  sqlite3_wal_hook(writer_->raw(), &WalCheckpointer::on_commit, this);
}

WalCheckpointer::~WalCheckpointer() {
  detach();
  {
    std::lock_guard<std::mutex> lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void WalCheckpointer::detach() {
  if (!writer_) return;
  if (writer_->is_open()) sqlite3_wal_autocheckpoint(writer_->raw(), pages_);
  writer_ = nullptr;
}

int WalCheckpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  auto* c = static_cast<WalCheckpointer*>(self);
  if (pages >= c->pages_) {
    {
      std::lock_guard<std::mutex> lk(c->m_);
      c->requested_ = true;
    }
    c->cv_.notify_one();
  }
  return SQLITE_OK;
}

void WalCheckpointer::loop() {
  db::sqlite::Connection conn;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(m_);
      cv_.wait(lk, [&] { return requested_ || stop_; });
      if (stop_) return;
      requested_ = false;
    }
    if (!conn.is_open()) {
      auto opened = db::sqlite::Connection::open(path_, db::sqlite::OpenMode::ReadWrite);
      if (!opened.ok()) continue;  // the writer's next commits ask again
      conn = std::move(opened).value();
      (void)conn.exec("PRAGMA busy_timeout=10000;");
    }
    // A connection knows that the file is in WAL mode only once it has read the file's header;
    // before that a checkpoint returns at once and copies nothing. A passive checkpoint copies
    // what no reader still needs and never waits for the writer.
    if (!conn.exec("PRAGMA schema_version;").ok()) continue;
    sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

}  // namespace vemro
