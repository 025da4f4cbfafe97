// The page's own question before something is lost: over the whole terminal
// panel, the keyboard on the button that goes ahead, Escape or "取消" to keep.
import { useEffect, useRef } from 'preact/hooks';

export function Question({
  id,
  text,
  confirm,
  onConfirm,
  onCancel,
}: {
  /** The id of the question's text, which names the dialog. */
  id: string;
  text: string;
  confirm: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const confirmRef = useRef<HTMLButtonElement>(null);
  useEffect(() => confirmRef.current?.focus(), [text]);
  return (
    <div
      class="terminal-confirm"
      role="alertdialog"
      aria-modal="true"
      aria-labelledby={id}
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          onCancel();
        }
      }}
    >
      <div class="terminal-confirm-box">
        <p id={id}>{text}</p>
        <div class="button-row">
          <button type="button" class="btn btn-danger" ref={confirmRef} onClick={onConfirm}>
            {confirm}
          </button>
          <button type="button" class="btn" onClick={onCancel}>
            取消
          </button>
        </div>
      </div>
    </div>
  );
}
