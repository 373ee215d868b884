import { ExternalLink } from "lucide-preact";

// The account service's device page, as the user would type it.
export const kDevicePageAddress = "accounts.ostrel.example/device";

interface VerificationProps {
  userCode: string;
  onOpen: () => void;
}

// Shown while the node waits for the user to approve the code; there is no cancel.
export function VerificationView({ userCode, onOpen }: VerificationProps) {
  return (
    <section class="verification">
      <p class="caption">{kDevicePageAddress}</p>
      <p class="user-code">{userCode}</p>
      <button type="button" class="button primary" onClick={onOpen}>
        <ExternalLink size={15} aria-hidden="true" />
        Open pellmark
      </button>
    </section>
  );
}
