import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from "react";
import { Eye, EyeOff } from "lucide-react";
import { useAppMode } from "@/shell/useAppMode";
import { useVirtualKeyboard } from "./VirtualKeyboardProvider";
import {
  deleteBackward,
  insertText,
  isWritable,
  readSelection,
  setSelection,
  writeValue,
  type EditableElement,
  type Selection,
} from "./fields";
import { CONFIRM, LAYOUTS, SHIFT, keyAction, keyWidth, type LayoutName } from "./layouts";

// Layout and shift survive closing and reopening within the page load.
let rememberedLayout: LayoutName = "letters";
let rememberedShift = false;

const KEY_UNIT_REM = 3.2;

function keyStyle(key: string, shift: boolean): CSSProperties {
  const width: CSSProperties = { flexGrow: keyWidth(key), flexBasis: `${keyWidth(key) * KEY_UNIT_REM}rem` };
  if (key === CONFIRM) {
    return {
      ...width,
      background: "linear-gradient(135deg, #10b981, #0ea5e9)",
      border: "2px solid rgba(16, 185, 129, 0.8)",
    };
  }
  if (key === SHIFT && shift) {
    return { ...width, background: "rgb(59, 130, 246)", border: "2px solid rgba(59, 130, 246, 0.8)" };
  }
  return { ...width, background: "rgb(51, 65, 85)", border: "2px solid rgba(71, 85, 105, 0.5)" };
}

export function VirtualKeyboardPanel() {
  const { isKioskMode } = useAppMode();
  const { isOpen, close, activeEditable } = useVirtualKeyboard();
  if (!isKioskMode || !isOpen) return null;
  return <OpenPanel field={activeEditable} close={close} />;
}

function OpenPanel({ field, close }: { field: EditableElement | null; close: () => void }) {
  const [text, setText] = useState("");
  const [layout, setLayoutState] = useState<LayoutName>(rememberedLayout);
  const [shift, setShiftState] = useState(rememberedShift);
  const [passwordShown, setPasswordShown] = useState(false);
  const mirror = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const selection = useRef<Selection>({ start: 0, end: 0 });
  const snapshot = useRef<{ value: string; start: number; end: number } | null>(null);
  const confirmed = useRef(false);
  const echoSuppressed = useRef(false);

  const setLayout = (next: LayoutName) => {
    rememberedLayout = next;
    setLayoutState(next);
  };
  const setShift = (next: boolean) => {
    rememberedShift = next;
    setShiftState(next);
  };

  const focusMirror = useCallback(() => {
    const element = mirror.current;
    if (!element) return;
    try {
      element.focus({ preventScroll: true });
    } catch {
      element.focus();
    }
    setSelection(element, selection.current);
  }, []);

  // Writes the text and selection into the page's field, unless it is read-only or disabled.
  const writeField = useCallback(
    (value: string, range: Selection) => {
      if (!field || !isWritable(field)) return;
      echoSuppressed.current = true;
      writeValue(field, value);
      setSelection(field, range);
      setTimeout(() => {
        echoSuppressed.current = false;
      }, 0);
    },
    [field],
  );

  // Opening, or a new field while open: copy the field, take the snapshot.
  useLayoutEffect(() => {
    const value = field?.value ?? "";
    const range = field ? readSelection(field) : { start: value.length, end: value.length };
    setText(value);
    selection.current = range;
    snapshot.current = { value, start: range.start, end: range.end };
    confirmed.current = false;
    setPasswordShown(false);
    const timer = setTimeout(focusMirror, 0);
    return () => clearTimeout(timer);
  }, [field, focusMirror]);

  // The page may change its own field while the panel is open.
  useEffect(() => {
    if (!field) return;
    const echo = () => {
      if (!echoSuppressed.current) setText(field.value);
    };
    field.addEventListener("input", echo);
    field.addEventListener("change", echo);
    return () => {
      field.removeEventListener("input", echo);
      field.removeEventListener("change", echo);
    };
  }, [field]);

  // Keeps the mirror's own selection where the last edit put it.
  useLayoutEffect(() => {
    if (mirror.current && document.activeElement === mirror.current) setSelection(mirror.current, selection.current);
  }, [text]);

  const apply = (value: string, range: Selection) => {
    selection.current = range;
    setText(value);
    writeField(value, range);
    focusMirror();
  };

  const cancel = () => {
    if (!confirmed.current && snapshot.current && field && isWritable(field)) {
      const { value, start, end } = snapshot.current;
      writeField(value, { start, end });
    }
    close();
  };

  const confirm = () => {
    confirmed.current = true;
    close();
  };

  const press = (key: string) => {
    const action = keyAction(key, layout, shift);
    switch (action.kind) {
      case "backspace": {
        const edit = deleteBackward(text, selection.current);
        apply(edit.value, edit.selection);
        return;
      }
      case "confirm":
        confirm();
        return;
      case "shift":
        setShift(!shift);
        focusMirror();
        return;
      case "layout":
        setLayout(action.layout);
        setShift(false);
        focusMirror();
        return;
      case "insert": {
        const edit = insertText(text, selection.current, action.text);
        apply(edit.value, edit.selection);
        if (action.releaseShift) setShift(false);
      }
    }
  };

  const readMirrorSelection = () => {
    if (mirror.current) selection.current = readSelection(mirror.current);
  };

  const onMirrorChange = (value: string) => {
    readMirrorSelection();
    setText(value);
    writeField(value, selection.current);
  };

  const onMirrorSelect = () => {
    readMirrorSelection();
    writeField(text, selection.current);
  };

  const onMirrorKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Enter" && !(field instanceof HTMLTextAreaElement)) {
      event.preventDefault();
      confirm();
    }
  };

  const isTextArea = field instanceof HTMLTextAreaElement;
  const fieldType = field instanceof HTMLInputElement ? field.getAttribute("type") || "text" : "text";
  const isPassword = fieldType.toLowerCase() === "password";
  const mirrorType = isPassword ? (passwordShown ? "text" : "password") : fieldType;
  const mirrorProps = {
    ref: mirror,
    value: text,
    placeholder: "Type…",
    "data-vk-mirror": "true",
    onChange: (event: { target: { value: string } }) => onMirrorChange(event.target.value),
    onClick: onMirrorSelect,
    onSelect: onMirrorSelect,
    onMouseUp: onMirrorSelect,
    onKeyUp: onMirrorSelect,
    onKeyDown: onMirrorKeyDown,
    className: "w-full rounded-lg border border-slate-600 bg-slate-900 px-4 py-3 text-lg text-white outline-none focus:border-sky-500",
  };

  return (
    <div className="fixed inset-0 flex items-center justify-center p-6" style={{ zIndex: 3000 }} data-testid="virtual-keyboard">
      <button
        type="button"
        aria-label="Close keyboard backdrop"
        className="absolute inset-0 cursor-default"
        style={{ background: "rgba(0, 0, 0, 0.4)" }}
        onMouseDown={(event) => event.preventDefault()}
        onClick={cancel}
      />
      <div
        className="relative w-full max-w-3xl rounded-2xl p-4 shadow-2xl"
        style={{ background: "rgb(30, 41, 59)", border: "1px solid rgba(71, 85, 105, 0.2)" }}
      >
        <button
          type="button"
          aria-label="Close keyboard"
          className="absolute -right-3 -top-3 flex h-8 w-8 items-center justify-center rounded-full bg-slate-600 text-lg text-white hover:bg-slate-500"
          onMouseDown={(event) => event.preventDefault()}
          onClick={cancel}
        >
          ×
        </button>
        <div className="mb-3 flex items-center gap-2">
          {isTextArea ? <textarea rows={2} {...mirrorProps} /> : <input type={mirrorType} {...mirrorProps} />}
          {isPassword && (
            <button
              type="button"
              aria-label={passwordShown ? "Hide password" : "Show password"}
              className="rounded-lg bg-slate-700 p-3 text-white"
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => {
                setPasswordShown(!passwordShown);
                setTimeout(focusMirror, 0);
              }}
            >
              {passwordShown ? <EyeOff className="h-5 w-5" /> : <Eye className="h-5 w-5" />}
            </button>
          )}
        </div>
        <div className="flex flex-col gap-2">
          {LAYOUTS[layout].map((row, index) => (
            <div key={`${layout}-${index}`} className="flex gap-2">
              {row.map((key) => (
                <button
                  key={key}
                  type="button"
                  data-key={key}
                  className="h-12 min-w-0 rounded-lg text-lg font-medium text-white active:brightness-125"
                  style={keyStyle(key, shift)}
                  onMouseDown={(event) => event.preventDefault()}
                  onClick={() => press(key)}
                >
                  {shift && layout === "letters" && key.length === 1 ? key.toUpperCase() : key}
                </button>
              ))}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
