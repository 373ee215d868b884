import { TriangleAlert } from "lucide-preact";
import type { RuntimeNotice } from "../notices";

interface RuntimeNoticeProps {
  notice: RuntimeNotice;
  signedIn: boolean;
  onReview: () => void;
}

export function RuntimeNoticeBanner({ notice, signedIn, onReview }: RuntimeNoticeProps) {
  return (
    <div class={`notice ${notice.tone}`} role="status">
      <TriangleAlert size={16} aria-hidden="true" />
      <span class="notice-text">{notice.text}</span>
      {signedIn ? (
        <button type="button" class="link-button" onClick={onReview}>
          Review runtimes
        </button>
      ) : null}
    </div>
  );
}
