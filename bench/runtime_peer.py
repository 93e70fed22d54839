"""A minimal asyncio workflow scheduler doing the runtime benchmark's bookkeeping.

Per node it does what the executor does: scans for ready nodes every pass (over records
indexed once per run, stopping when as many are found as can start), moves the node
through ready and running with time stamps, wraps its configuration with its parents'
outputs, appends an attempt, copies the node record into an in-memory store after the start
and after the result, queues two status events, and runs a no-op tool coroutine with at most
four calls in flight. Prints the best time per node in microseconds for each graph.

Usage: runtime_peer.py NODES REPEATS
"""
import asyncio
import copy
import sys
import time
from datetime import datetime, timezone


def now():
    return datetime.now(timezone.utc)


class Store:
    def __init__(self):
        self.runs = {}

    def save(self, run):
        stored = copy.deepcopy(run)
        stored["index"] = {r["node_id"]: i for i, r in enumerate(stored["node_runs"])}
        self.runs[run["id"]] = stored

    def update(self, run_id, node):
        stored = self.runs[run_id]
        stored["node_runs"][stored["index"][node["node_id"]]] = copy.deepcopy(node)


async def noop_tool(ctx, inputs):
    return {"outputs": {}, "artifacts": [], "logs": [], "metadata": {}}


def resolve(value):
    if isinstance(value, dict):
        return {k: resolve(v) for k, v in value.items()}
    if isinstance(value, list):
        return [resolve(v) for v in value]
    return value


async def execute(run, template, store, events, max_parallel):
    nodes = {n["id"]: n for n in template}
    records = {r["node_id"]: r for r in run["node_runs"]}
    node_runs = run["node_runs"]
    deps_of = [[records.get(d) for d in nodes[r["node_id"]]["depends_on"]] if r["node_id"] in nodes else None
               for r in node_runs]
    run["status"] = "running"
    store.save(run)
    events.put_nowait(("run", run["id"], "running"))
    tasks = {}
    while True:
        # Skip conditions are looked at only when the template has any.
        if any(t.get("skip_condition") is not None for t in template):
            for r in node_runs:
                t = nodes.get(r["node_id"])
                if r["status"] == "pending" and t is not None and t.get("skip_condition") is not None:
                    pass
        free = max(0, max_parallel - len(tasks))
        ready = []
        for i, r in enumerate(node_runs):
            if len(ready) >= free:
                break
            deps = deps_of[i]
            if r["status"] == "pending" and deps is not None and all(
                    d is not None and d["status"] == "succeeded" for d in deps):
                ready.append(r["node_id"])
        for node_id in ready:
            t = nodes[node_id]
            rec = records[node_id]
            rec["status"] = "ready"
            rec["status"] = "running"
            rec["started_at"] = now()
            rec["current_attempt"] += 1
            config = resolve(t["config"])
            parents = {d: records[d]["outputs"] for d in t["depends_on"] if records[d]["outputs"] is not None}
            inputs = {"params": config, "__parent_outputs": parents, "__node_type": t["tool"], "__config": config}
            rec["resolved_inputs"] = copy.deepcopy(inputs)
            ctx = {"run_id": run["id"], "node_id": node_id, "work_dir": run["run_dir"] + "/" + node_id,
                   "attempt": rec["current_attempt"]}
            rec["attempts"].append({"attempt_index": rec["current_attempt"], "status": "running",
                                    "started_at": now(), "tool_request": copy.deepcopy(inputs)})
            store.update(run["id"], rec)
            events.put_nowait(("node", node_id, "pending", "running"))
            tasks[asyncio.ensure_future(noop_tool(ctx, inputs))] = node_id
        if tasks:
            done, _ = await asyncio.wait(tasks.keys(), return_when=asyncio.FIRST_COMPLETED)
            task = next(iter(done))
            node_id = tasks.pop(task)
            result = task.result()
            rec = records[node_id]
            last = rec["attempts"][-1]
            last["status"] = "succeeded"
            last["finished_at"] = now()
            last["tool_result"] = copy.deepcopy(result)
            rec["outputs"] = result["outputs"]
            rec["artifacts"] = result["artifacts"]
            rec["status"] = "succeeded"
            rec["finished_at"] = now()
            store.update(run["id"], rec)
            events.put_nowait(("node", node_id, "running", "succeeded"))
            continue
        statuses = [r["status"] for r in run["node_runs"]]
        run["status"] = "succeeded" if all(s == "succeeded" for s in statuses) else "failed"
        run["updated_at"] = now()
        store.save(run)
        events.put_nowait(("run", run["id"], run["status"]))
        return


def graph(kind, n):
    if kind == "chain":
        return [{"id": f"n{i}", "tool": "noop", "config": {}, "depends_on": [f"n{i-1}"] if i else []} for i in range(n)]
    return [{"id": f"n{i}", "tool": "noop", "config": {}, "depends_on": ["n0"] if i else []} for i in range(n)]


def fresh_run(template):
    return {"id": "run-1", "status": "created", "run_dir": "/tmp/vemro_runs/wf/d",
            "node_runs": [{"node_id": t["id"], "status": "pending", "resolved_inputs": None, "outputs": None,
                           "artifacts": [], "attempts": [], "current_attempt": 0, "started_at": None,
                           "finished_at": None} for t in template]}


def main():
    n, repeats = int(sys.argv[1]), int(sys.argv[2])
    out = []
    for kind in ("chain", "fanout"):
        template = graph(kind, n)
        best = float("inf")
        for _ in range(repeats):
            run = fresh_run(template)
            store, events = Store(), asyncio.Queue()
            t = time.perf_counter()
            asyncio.run(execute(run, template, store, events, 4))
            best = min(best, time.perf_counter() - t)
            assert run["status"] == "succeeded" and events.qsize() == 2 * n + 2
        out.append(best / n * 1e6)
    print(" ".join(f"{x:.3f}" for x in out))


if __name__ == "__main__":
    main()
