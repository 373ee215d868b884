// The node's first answers to a new page: the sign-in state and the node's status (with its control
// status, which can turn the header to "draining"). The page draws its defaults before they come;
// the shell shows a new window only once the page has drawn from them, so the first frame a person
// sees is true.
export const kFirstAnswers = ["auth_status", "node:status", "node:control-status"] as const;

export interface FirstAnswers {
  // Notes one answer (a failed call counts: the page then has nothing better than its defaults).
  // True exactly once, at the answer that completes the set.
  arrive(name: string): boolean;
}

export function createFirstAnswers(expected: readonly string[] = kFirstAnswers): FirstAnswers {
  const waiting = new Set(expected);
  return {
    arrive(name) {
      return waiting.delete(name) && waiting.size === 0;
    },
  };
}

export interface DrawTarget {
  visibilityState: DocumentVisibilityState;
}

// Calls `done` once what was just rendered is drawn: after the next frame while the page is visible;
// at once while it is hidden (a window not yet shown draws nothing, and its first frame shows the page
// as it is then).
export function afterDrawn(
  done: () => void,
  doc: DrawTarget = document,
  frame: (callback: () => void) => unknown = requestAnimationFrame,
): void {
  if (doc.visibilityState !== "visible") {
    done();
    return;
  }
  frame(() => setTimeout(done, 0));
}
