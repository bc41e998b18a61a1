// Element lookup for the page's fixed markup: a missing or mistyped element is a fault of the
// page itself, reported by its id.

export function byId<T extends HTMLElement>(
  doc: Document,
  id: string,
  type: abstract new () => T,
): T {
  const el = doc.getElementById(id);
  const view = doc.defaultView;
  // Compare against the document's own window: in tests the classes may come from another realm.
  const ctor = (view as unknown as Record<string, unknown> | null)?.[type.name] ?? type;
  if (!(el instanceof (ctor as typeof type))) {
    throw new Error(`page element #${id} is missing or not a ${type.name}`);
  }
  return el;
}

export function maybeById<T extends HTMLElement>(
  doc: Document,
  id: string,
  type: abstract new () => T,
): T | null {
  try {
    return byId(doc, id, type);
  } catch {
    return null;
  }
}

const quietFocus = new WeakSet<HTMLElement>();

/**
 * Moves the focus to `el` on the page's own account (at start, or given back when a card
 * closes), not the user's: `tookQuietFocus` in the element's focus handler tells it apart. The
 * mark lasts until that focus event, which a window without the keyboard delivers only later.
 */
export function focusQuietly(el: HTMLElement): void {
  if (el.ownerDocument.activeElement === el) return;
  quietFocus.add(el);
  el.focus();
  if (el.ownerDocument.activeElement !== el) quietFocus.delete(el);
}

/** In a focus handler: whether this focus came from `focusQuietly` (and forgets the mark). */
export function tookQuietFocus(el: HTMLElement): boolean {
  return quietFocus.delete(el);
}
