// The page's Tab order, for keys that move the keyboard the way Tab does
// where Tab itself belongs to someone else (the terminal).

const FOCUSABLE = 'button, input, textarea, select, a[href], [tabindex]';

/** Controls Tab stops at, in document order: enabled, shown, not taken out of the order. */
export function tabStops(root: ParentNode = document): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (e) =>
      !(e as HTMLButtonElement).disabled &&
      e.tabIndex >= 0 &&
      e.getClientRects().length > 0 &&
      getComputedStyle(e).visibility !== 'hidden',
  );
}

/**
 * Gives the keyboard to the control after (`step` 1) or before (-1) the
 * element `from` and everything inside it, going round at the ends.
 */
export function moveFocus(from: Element, step: 1 | -1): void {
  const stops = tabStops().filter((e) => !from.contains(e));
  if (stops.length === 0) return;
  const after = stops.findIndex((e) => from.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING);
  const next = step === 1 ? (after < 0 ? 0 : after) : (after < 0 ? stops.length : after) - 1;
  stops[(next + stops.length) % stops.length]?.focus();
}
