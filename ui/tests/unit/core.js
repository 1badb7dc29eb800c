// An in-memory stand-in for the program behind the page's bridge: the WebKit message handler
// answers { ok } or { error } as the shell does, and events arrive as the shell delivers them.
export function installCore(handlers = {}) {
  const calls = [];
  window.webkit = {
    messageHandlers: {
      parlowen: {
        async postMessage({ cmd, args }) {
          calls.push({ cmd, args });
          const handler = handlers[cmd];
          if (!handler) return { error: `Command ${cmd} not found` };
          try {
            return { ok: (await handler(args)) ?? null };
          } catch (e) {
            return { error: String(e) };
          }
        },
      },
    },
  };
  return {
    calls,
    handlers,
    names: () => calls.map((c) => c.cmd),
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    emit: (event, payload) => window.__parlowenEvent(event, payload),
  };
}

// A promise with its settling functions outside.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets every answer, event and drawing that is under way finish (no timers involved).
export async function settle(act, rounds = 8) {
  for (let i = 0; i < rounds; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
}

// Lets streamed text be appended: it waits up to 100 ms for a frame.
export async function nextFrame(act) {
  await act(() => new Promise((r) => setTimeout(() => requestAnimationFrame(() => setTimeout(r, 0)), 110)));
}

// Every element's scrollHeight is `height()`, and `resize()` runs every ResizeObserver's
// callback, as a change of the content's height does; `restore()` ends both.
export function fakeHeights(height) {
  Object.defineProperty(HTMLElement.prototype, 'scrollHeight', { configurable: true, get: () => height() });
  const observers = [];
  globalThis.ResizeObserver = class {
    constructor(fn) {
      observers.push(fn);
    }
    observe() {}
    disconnect() {}
  };
  return {
    resize: () => observers.forEach((fn) => fn()),
    restore() {
      delete HTMLElement.prototype.scrollHeight;
      delete globalThis.ResizeObserver;
    },
  };
}
