import { ExternalLink } from "lucide-preact";
import { verificationCaption } from "../commands";

interface VerificationProps {
  userCode: string;
  // The verification address the sign-in opened.
  url: string;
  onOpen: () => void;
}

// Shown while the node waits for the user to approve the code; there is no cancel.
export function VerificationView({ userCode, url, onOpen }: VerificationProps) {
  return (
    <section class="verification">
      <p class="caption">{verificationCaption(url)}</p>
      <p class="user-code">{userCode}</p>
      <button type="button" class="button primary" onClick={onOpen}>
        <ExternalLink size={15} aria-hidden="true" />
        Open pellmark
      </button>
    </section>
  );
}
