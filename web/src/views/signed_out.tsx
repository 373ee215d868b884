import { Link, LoaderCircle, Server } from "lucide-preact";
import type { SignInState } from "../types";

interface SignedOutProps {
  signIn: SignInState;
  busy: string;
  onSignIn: () => void;
}

export function SignedOutView({ signIn, busy, onSignIn }: SignedOutProps) {
  return (
    <section class="signed-out">
      <Server size={32} strokeWidth={1.5} aria-hidden="true" />
      <h2>Sign in to this Node</h2>
      <button type="button" class="button primary" disabled={busy !== ""} onClick={onSignIn}>
        {signIn.status === "starting" ? (
          <LoaderCircle size={15} class="spin" aria-hidden="true" />
        ) : (
          <Link size={15} aria-hidden="true" />
        )}
        Sign in with pellmark
      </button>
      {signIn.status === "failed" ? <p class="sign-in-error">{signIn.message}</p> : null}
    </section>
  );
}
