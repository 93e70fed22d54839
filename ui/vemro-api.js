// The page side of the Vemro command bridge: invoke(), listen() and Channel.
//
// invoke(cmd, args)   -> Promise of the command's value; rejected with the error text.
// listen(event, fn)   -> Promise of an unlisten function; fn receives {event, payload}.
// new Channel(fn)     -> an output channel to pass as a command argument; fn receives each
//                        message in order. It is sent as {"__channel": "<id>"}.

function bridge() {
  const ipc = window.__VEMRO_IPC__;
  if (!ipc) throw new Error('the Vemro bridge is not available on this page');
  return ipc;
}

export function invoke(cmd, args = {}) {
  let ipc;
  try {
    ipc = bridge();
  } catch (e) {
    return Promise.reject(e.message);
  }
  return ipc.invoke(cmd, args);
}

export function listen(event, handler) {
  let ipc;
  try {
    ipc = bridge();
  } catch (e) {
    return Promise.reject(e.message);
  }
  return ipc.listen(event, handler);
}

export class Channel {
  #id;
  #onmessage = () => {};

  constructor(onmessage) {
    if (onmessage) this.#onmessage = onmessage;
    this.#id = bridge().openChannel((message) => this.#onmessage(message));
  }

  get id() {
    return this.#id;
  }

  set onmessage(fn) {
    this.#onmessage = fn;
  }

  get onmessage() {
    return this.#onmessage;
  }

  // Stops delivering messages to this page.
  close() {
    bridge().closeChannel(this.#id);
  }

  toJSON() {
    return { __channel: this.#id };
  }
}
