// The page of the load tests. It runs again in every page its window loads (its state lives in
// sessionStorage, which a window keeps from one load to the next), makes calls whose replies it
// can tell apart, and then leaves itself as its query says:
//   mode=swap      the calls, then location.reload() and at once location.href = a new page
//   mode=reload    the calls, then location.reload() 0-20 ms later
//   mode=reload2   the same with location.reload() twice at once
//   mode=download  the calls, then a navigation that becomes a download (the page stays)
//   max=N          the load after which the page stays (and sets window.done)
//   size=B         about how long each call and its reply are (default 200000)
//   dir=D          the calls read the files D/0 ... D/9 (db_read_file), of B + slot bytes, in place
//                  of echoes
// Every call is an echo of a text of a length no other call of any page has: its reply has that
// length, or it is not answered at all. Anything else is written down under "wrong". But for a
// page that swaps, the module awaits its first calls at its top level, as the application's page
// does: a page whose first calls go unanswered goes no further.
const api = window.__VEMRO_IPC__;
const q = new URLSearchParams(location.search);
const mode = q.get('mode');
const max = Number(q.get('max') || 1);
const size = Number(q.get('size') || 200000);
const dir = q.get('dir');
const n = Number(sessionStorage.getItem('loads') || 0) + 1;
sessionStorage.setItem('loads', String(n));
const add = (key, text) => sessionStorage.setItem(key, (sessionStorage.getItem(key) || '') + text + '\n');
const count = (key) => sessionStorage.setItem(key, String(Number(sessionStorage.getItem(key) || 0) + 1));
window.loadNumber = n;

async function run() {
  // A page that swaps makes its calls at once; the others first wait for their first ones.
  if (mode !== 'swap' || n >= max) {
    await api.listen('file-opened', () => {});
    const first = await api.invoke('test_echo', { first: n });
    if (!first || first.first !== n) add('wrong', `page ${n}: its first call was answered ${JSON.stringify(first).slice(0, 80)}`);
  }
  if (n >= max) {
    window.done = true;
    return;
  }
  const calls = [];
  for (let slot = 0; slot < 10; ++slot) {
    const want = dir ? size + slot : size + 1000 * n + slot;
    const call = dir ? api.invoke('db_read_file', { path: `${dir}/${slot}` }) : api.invoke('test_echo', { s: 'x'.repeat(want) });
    calls.push(call.then(
      (v) => {
        const text = v && (dir ? v.content : v.s);
        const got = typeof text === 'string' ? text.length : JSON.stringify(v).slice(0, 80);
        if (got === want) count('answered');
        else add('wrong', `page ${n} slot ${slot}: length ${got}, want ${want}`);
      },
      () => count('failed')));
  }
  const next = 'loads.html?' + new URLSearchParams({ mode, max, size, ...(dir ? { dir } : {}), page: n });
  if (mode === 'swap') {
    location.reload();
    location.href = next;
  } else if (mode === 'reload') {
    setTimeout(() => location.reload(), Math.random() * 20);
  } else if (mode === 'reload2') {
    setTimeout(() => { location.reload(); location.reload(); }, Math.random() * 20);
  } else if (mode === 'download') {
    window.done = true;  // the page stays
    location.href = URL.createObjectURL(new Blob(['x'], { type: 'application/octet-stream' }));
  }
  // The module still awaits the calls while the page is being left.
  await Promise.all(calls);
}

if (mode && api) await run();
