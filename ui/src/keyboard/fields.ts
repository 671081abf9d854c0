// Reading and writing the page's text fields so that the page's components see every change
// as if it had been typed.

export type EditableElement = HTMLInputElement | HTMLTextAreaElement;

const MIRROR_ATTRIBUTE = "data-vk-mirror";

// Input types that take typed text; check boxes, buttons, ranges, colours and files do not.
const TEXT_INPUT_TYPES = new Set(["text", "search", "email", "url", "tel", "password", "number"]);

export function isTextLike(element: EventTarget | null): element is EditableElement {
  if (element instanceof HTMLTextAreaElement) return element.getAttribute(MIRROR_ATTRIBUTE) !== "true";
  if (!(element instanceof HTMLInputElement)) return false;
  if (element.getAttribute(MIRROR_ATTRIBUTE) === "true") return false;
  return TEXT_INPUT_TYPES.has((element.getAttribute("type") ?? "text").toLowerCase());
}

export function isWritable(element: EditableElement): boolean {
  return !element.readOnly && !element.disabled;
}

export interface Selection {
  start: number;
  end: number;
}

// The field's selection; where it has none (a number field, for one), the given position, by
// default the end of its text.
export function readSelection(element: EditableElement, fallback = element.value.length): Selection {
  const length = fallback;
  try {
    const start = element.selectionStart;
    const end = element.selectionEnd;
    if (start === null || end === null) return { start: length, end: length };
    return { start, end };
  } catch {
    return { start: length, end: length };
  }
}

export function setSelection(element: EditableElement, selection: Selection): void {
  try {
    element.setSelectionRange(selection.start, selection.end);
  } catch {
    // A field without a selection.
  }
}

// Sets the value through the browser's own setter (so that controlled components notice),
// then sends a bubbling "input" and "change".
export function writeValue(element: EditableElement, value: string): void {
  const prototype = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(prototype, "value")?.set;
  if (setter) setter.call(element, value);
  else element.value = value;
  element.dispatchEvent(new Event("input", { bubbles: true }));
  element.dispatchEvent(new Event("change", { bubbles: true }));
}

export interface Edit {
  value: string;
  selection: Selection;
}

// Replaces the selection by the text and puts the caret right after it.
export function insertText(value: string, selection: Selection, text: string): Edit {
  const start = Math.min(selection.start, selection.end);
  const end = Math.max(selection.start, selection.end);
  const next = value.slice(0, start) + text + value.slice(end);
  const caret = start + text.length;
  return { value: next, selection: { start: caret, end: caret } };
}

// Deletes the selection, or the one character before the caret; at position 0 nothing changes.
export function deleteBackward(value: string, selection: Selection): Edit {
  const start = Math.min(selection.start, selection.end);
  const end = Math.max(selection.start, selection.end);
  if (start !== end) return { value: value.slice(0, start) + value.slice(end), selection: { start, end: start } };
  if (start <= 0) return { value, selection: { start: 0, end: 0 } };
  return { value: value.slice(0, start - 1) + value.slice(start), selection: { start: start - 1, end: start - 1 } };
}
