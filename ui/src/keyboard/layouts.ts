export type LayoutName = "letters" | "symbols1" | "symbols2";

export const BACKSPACE = "⌫";
export const SHIFT = "⇧";
export const CONFIRM = "Confirm";
export const SPACE = "Space";
export const TO_SYMBOLS1 = "123";
export const TO_LETTERS = "ABC";
export const TO_SYMBOLS2 = "+=#";

export const LAYOUTS: Record<LayoutName, string[][]> = {
  letters: [
    ["q", "w", "e", "r", "t", "y", "u", "i", "o", "p", BACKSPACE],
    [SHIFT, "a", "s", "d", "f", "g", "h", "j", "k", "l", CONFIRM],
    [TO_SYMBOLS1, "z", "x", "c", "v", "b", "n", "m", ",", ".", SPACE],
  ],
  symbols1: [
    ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0", BACKSPACE],
    ["-", "!", "@", "#", "$", "%", "^", "&", "*", "(", ")", CONFIRM],
    [TO_LETTERS, "_", "=", "+", "[", "]", "{", "}", "\\", "|", TO_SYMBOLS2, SPACE],
  ],
  symbols2: [
    ["~", "<", ">", "€", "£", "¥", "•", "·", "±", "§", BACKSPACE],
    ["¶", ";", ":", "'", '"', "/", "?", "`", "©", "®", "™", CONFIRM],
    [TO_LETTERS, "°", "¹", "²", "³", "¼", "½", "¾", "÷", "×", TO_SYMBOLS1, SPACE],
  ],
};

// Width of a key in units of a letter key.
export function keyWidth(key: string): number {
  if (key === SPACE) return 4;
  if (key === CONFIRM || key === BACKSPACE || key === SHIFT) return 1.5;
  if (key.length > 1) return 1.2;
  return 1;
}

export function isLetter(key: string): boolean {
  return /^[a-z]$/.test(key);
}

// What one key does to the panel's state: an edit of the text, a change of layout or shift, or
// confirming.
export type KeyAction =
  | { kind: "backspace" }
  | { kind: "confirm" }
  | { kind: "shift" }
  | { kind: "layout"; layout: LayoutName }
  | { kind: "insert"; text: string; releaseShift: boolean };

export function keyAction(key: string, layout: LayoutName, shift: boolean): KeyAction {
  switch (key) {
    case BACKSPACE:
      return { kind: "backspace" };
    case CONFIRM:
      return { kind: "confirm" };
    case SHIFT:
      return { kind: "shift" };
    case SPACE:
      return { kind: "insert", text: " ", releaseShift: false };
    case TO_SYMBOLS1:
      return { kind: "layout", layout: "symbols1" };
    case TO_LETTERS:
      return { kind: "layout", layout: "letters" };
    case TO_SYMBOLS2:
      return { kind: "layout", layout: "symbols2" };
    default:
      return {
        kind: "insert",
        text: shift ? key.toUpperCase() : key,
        releaseShift: shift && layout === "letters" && isLetter(key),
      };
  }
}
