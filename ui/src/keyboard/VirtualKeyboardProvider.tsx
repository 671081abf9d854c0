import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import {
  deleteBackward,
  insertText,
  isTextLike,
  isWritable,
  readSelection,
  setSelection,
  writeValue,
  type EditableElement,
} from "./fields";

export interface VirtualKeyboard {
  isOpen: boolean;
  activeEditable: EditableElement | null;
  open(): void;
  close(): void;
  toggle(): void;
  typeText(text: string): void;
  backspace(): void;
  enter(): void;
}

const VirtualKeyboardContext = createContext<VirtualKeyboard | null>(null);

function focusAtEnd(element: EditableElement | null): void {
  if (!element || !element.isConnected) return;
  element.focus();
  const end = element.value.length;
  setSelection(element, { start: end, end });
}

// Watches which text field has the focus and opens the on-screen keyboard when one gains it.
export function VirtualKeyboardProvider({ children }: { children: ReactNode }) {
  const [isOpen, setIsOpen] = useState(false);
  const [activeEditable, setActiveEditable] = useState<EditableElement | null>(null);
  const target = useRef<EditableElement | null>(null);
  const openRef = useRef(false);
  openRef.current = isOpen;

  const open = useCallback(() => {
    setTimeout(() => focusAtEnd(target.current), 0);
    // The panel copies the field's selection as it opens and moves the focus to its mirror on
    // a later turn: render it now, so a busy event loop cannot put the copy after the caret's
    // move to the end or the mirror's focus before it.
    flushSync(() => setIsOpen(true));
  }, []);
  const close = useCallback(() => setIsOpen(false), []);
  const toggle = useCallback(() => {
    if (openRef.current) setIsOpen(false);
    else open();
  }, [open]);

  useEffect(() => {
    const onFocusIn = (event: FocusEvent) => {
      if (!isTextLike(event.target)) return;
      target.current = event.target;
      setActiveEditable(event.target);
      if (!openRef.current) setTimeout(open, 0);
    };
    document.addEventListener("focusin", onFocusIn);
    return () => document.removeEventListener("focusin", onFocusIn);
  }, [open]);

  const resolve = useCallback((): EditableElement | null => {
    if (target.current && target.current.isConnected) return target.current;
    const focused = document.activeElement;
    return isTextLike(focused) ? focused : null;
  }, []);

  const typeText = useCallback(
    (text: string) => {
      const element = resolve();
      if (!element) {
        console.log("insertAtCursor: No editable element focused");
        return;
      }
      if (!isWritable(element)) return;
      const edit = insertText(element.value, readSelection(element), text);
      writeValue(element, edit.value);
      setSelection(element, edit.selection);
    },
    [resolve],
  );

  const backspace = useCallback(() => {
    const element = resolve();
    if (!element || !isWritable(element)) return;
    const edit = deleteBackward(element.value, readSelection(element, 0));
    writeValue(element, edit.value);
    setSelection(element, edit.selection);
  }, [resolve]);

  const enter = useCallback(() => {
    const element = resolve();
    if (!element) return;
    if (element instanceof HTMLTextAreaElement) typeText("\n");
    else element.blur();
  }, [resolve, typeText]);

  const value = useMemo(
    () => ({ isOpen, activeEditable, open, close, toggle, typeText, backspace, enter }),
    [isOpen, activeEditable, open, close, toggle, typeText, backspace, enter],
  );
  return <VirtualKeyboardContext.Provider value={value}>{children}</VirtualKeyboardContext.Provider>;
}

export function useVirtualKeyboard(): VirtualKeyboard {
  const value = useContext(VirtualKeyboardContext);
  if (!value) throw new Error("useVirtualKeyboard must be used within VirtualKeyboardProvider");
  return value;
}
