import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useRef, useState } from 'preact/hooks';
import { CircleAlert, CircleCheck, X } from 'lucide-preact';

const ToastContext = createContext(() => {});
let nextId = 0;

// The page's toasts: each leaves 5 s after its arrival, or at once by its close button.
export function ToastProvider({ children }) {
  const [toasts, setToasts] = useState([]);
  const timers = useRef(new Map());
  const remove = useCallback((id) => {
    clearTimeout(timers.current.get(id));
    timers.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);
  const showToast = useCallback(
    (type, message) => {
      const id = nextId++;
      setToasts((list) => [...list, { id, type, message }]);
      timers.current.set(id, setTimeout(() => remove(id), 5000));
    },
    [remove],
  );
  useEffect(() => () => timers.current.forEach((t) => clearTimeout(t)), []);
  return (
    <ToastContext.Provider value={showToast}>
      {children}
      <div class="toasts">
        {toasts.map((t) => {
          const error = t.type === 'error';
          const Icon = error ? CircleAlert : CircleCheck;
          return (
            <div key={t.id} class={`toast ${error ? 'toast-error' : 'toast-success'}`} role="alert">
              <Icon size={16} class="toast-icon" />
              <span class="toast-message">{t.message}</span>
              <button type="button" class="toast-close" aria-label="Close" title="Close" onClick={() => remove(t.id)}>
                <X size={14} />
              </button>
            </div>
          );
        })}
      </div>
    </ToastContext.Provider>
  );
}

// `showToast(type, message)`; outside a provider it does nothing.
export const useToast = () => useContext(ToastContext);
