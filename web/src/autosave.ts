// Debounced saving: each schedule() cancels the pending save and starts the delay again, so only the
// value given last, `delayMs` after the last change, is saved.
export interface Autosave<T> {
  schedule(value: T): void;
  cancel(): void;
}

export const kAutosaveDelayMs = 250;

export function createAutosave<T>(save: (value: T) => void, delayMs: number = kAutosaveDelayMs): Autosave<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const cancel = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  return {
    schedule(value: T) {
      cancel();
      timer = setTimeout(() => {
        timer = undefined;
        save(value);
      }, delayMs);
    },
    cancel,
  };
}
