"""A minimal asyncio workflow scheduler doing the runtime benchmark's bookkeeping.

Per node it does what the executor does: scans for ready nodes every pass (over records
indexed once per run, stopping when as many are found as can start), moves the node
through ready and running with time stamps, wraps its configuration with its parents'
outputs, appends an attempt, copies the node record into an in-memory store after the start
and after the result, queues two status events, and runs a no-op tool coroutine with at most
four calls in flight. Prints the best time per node in microseconds for each graph.

With --store it drives the run store's own protocol instead of the in-memory store, on an
SQLite file (sqlite3 + json): the whole run record is written as JSON into the workflow's row
at every save, every node update reads the record back, parses it, replaces the node, encodes
it and writes it whole again, and every change of a node is mirrored into its step row. The
file is in WAL mode with synchronous=NORMAL, the durability setting of our own run store, so
that the figures compare the two ways of storing a run rather than the disk's flush time. The
nodes then are structure-input nodes (their configuration carries a five-atom structure,
their outputs pass it on). Prints the seconds per node, the number of succeeded nodes in the
stored record and the record's size in bytes.

Usage: runtime_peer.py NODES REPEATS
       runtime_peer.py --store DB_PATH chain|fanout NODES
"""
import asyncio
import copy
import json
import sqlite3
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


STEP_WORDS = {"pending": "pending", "ready": "pending", "running": "running", "repairing": "running",
              "succeeded": "completed", "failed": "failed", "blocked": "failed", "skipped": "skipped",
              "cancelled": "failed"}
RUN_WORDS = {"created": "draft", "running": "running", "succeeded": "completed", "failed": "failed"}
STEP_SQL = """UPDATE workflow_steps SET
                status = ?1,
                nexo_status = ?2,
                retry_count = ?3,
                repair_count = ?4,
                last_error_json = ?5,
                attempts_json = ?6,
                started_at = ?7,
                finished_at = ?8,
                outputs_json = ?9,
                artifacts_json = ?10
            WHERE workflow_id = ?11 AND id = ?12"""


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False, default=stamp)


def stamp(t):
    return t.isoformat().replace("+00:00", "Z")


def step_time(t):
    return None if t is None else t.isoformat()


class SqliteStore:
    """The run store's protocol on a project database file."""

    def __init__(self, path):
        self.c = sqlite3.connect(path, isolation_level=None)
        self.c.execute("PRAGMA journal_mode=WAL")
        self.c.execute("PRAGMA synchronous=NORMAL")
        self.c.execute("PRAGMA busy_timeout=10000")

    def write_step(self, workflow_id, n):
        self.c.execute(STEP_SQL, (STEP_WORDS[n["status"]], dumps(n["status"]), n["current_attempt"],
                                  n["repair_count"], None if n["last_error"] is None else dumps(n["last_error"]),
                                  dumps(n["attempts"]), step_time(n["started_at"]), step_time(n["finished_at"]),
                                  None if n["outputs"] is None else dumps(n["outputs"]), dumps(n["artifacts"]),
                                  workflow_id, n["node_id"]))

    def save(self, run):
        self.c.execute("BEGIN DEFERRED")
        self.c.execute("UPDATE workflows SET status = ?1, nexo_run_id = ?2, nexo_run_json = ?3\n"
                       "             WHERE id = ?4", (RUN_WORDS[run["status"]], run["id"], dumps(run),
                                                      run["template_id"]))
        for n in run["node_runs"]:
            self.write_step(run["template_id"], n)
        self.c.execute("COMMIT")

    def update(self, run_id, node):
        workflow_id = self.c.execute("SELECT id FROM workflows WHERE nexo_run_id = ?1", (run_id,)).fetchone()[0]
        self.write_step(workflow_id, node)
        row = self.c.execute("SELECT nexo_run_json FROM workflows WHERE id = ?1", (workflow_id,)).fetchone()
        stored = json.loads(row[0])
        for i, n in enumerate(stored["node_runs"]):
            if n["node_id"] == node["node_id"]:
                stored["node_runs"][i] = json.loads(dumps(node))
                break
        self.c.execute("UPDATE workflows SET nexo_run_json = ?1 WHERE id = ?2", (dumps(stored), workflow_id))


async def noop_tool(ctx, inputs):
    return {"outputs": {}, "artifacts": [], "logs": [], "metadata": {}}


async def structure_input_tool(ctx, inputs):
    return {"outputs": {"structure_json": inputs["params"].get("structure_json")}, "artifacts": [],
            "logs": ["Structure input passthrough"], "metadata": {}}


def resolve(value):
    if isinstance(value, dict):
        return {k: resolve(v) for k, v in value.items()}
    if isinstance(value, list):
        return [resolve(v) for v in value]
    return value


async def execute(run, template, store, events, max_parallel, tool=noop_tool):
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
            tasks[asyncio.ensure_future(tool(ctx, inputs))] = node_id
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


PEROVSKITE = {"lattice": {"matrix": [[3.905, 0, 0], [0, 3.905, 0], [0, 0, 3.905]]},
              "sites": [{"species": [{"element": e, "occu": 1.0}], "abc": abc, "label": e, "properties": {}}
                        for e, abc in [("Sr", [0, 0, 0]), ("Ti", [0.5, 0.5, 0.5]), ("O", [0.5, 0.5, 0]),
                                       ("O", [0.5, 0, 0.5]), ("O", [0, 0.5, 0.5])]]}


def main_store(path, kind, n):
    template = graph(kind, n)
    for t in template:
        t["tool"] = "structure_input"
        t["config"] = {"structure_json": PEROVSKITE}
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE workflows (id TEXT PRIMARY KEY, status TEXT, nexo_run_id TEXT, nexo_run_json TEXT)")
    c.execute("CREATE TABLE workflow_steps (id TEXT PRIMARY KEY, workflow_id TEXT, status TEXT, nexo_status TEXT, "
              "retry_count INTEGER, repair_count INTEGER, last_error_json TEXT, attempts_json TEXT, "
              "started_at TEXT, finished_at TEXT, outputs_json TEXT, artifacts_json TEXT)")
    c.execute("INSERT INTO workflows (id, status) VALUES ('wf', 'draft')")
    c.executemany("INSERT INTO workflow_steps (id, workflow_id, status) VALUES (?1, 'wf', 'pending')",
                  [(t["id"],) for t in template])
    c.close()
    run = fresh_run(template)
    run.update({"template_id": "wf", "template_version": "1", "inputs": {}, "created_at": now(),
                "updated_at": now(), "metadata": {}, "rewrite_events": []})
    for r in run["node_runs"]:
        r.update({"repair_count": 0, "last_error": None})
    store, events = SqliteStore(path), asyncio.Queue()
    store.save(run)
    t = time.perf_counter()
    asyncio.run(execute(run, template, store, events, 4, structure_input_tool))
    elapsed = time.perf_counter() - t
    stored = json.loads(store.c.execute("SELECT nexo_run_json FROM workflows WHERE id = 'wf'").fetchone()[0])
    succeeded = sum(1 for r in stored["node_runs"] if r["status"] == "succeeded")
    size = store.c.execute("SELECT length(nexo_run_json) FROM workflows WHERE id = 'wf'").fetchone()[0]
    print(f"{elapsed / n:.6f} {succeeded} {size}")


def main():
    if sys.argv[1] == "--store":
        main_store(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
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
