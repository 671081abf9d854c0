// Passwords for the robot's accounts and its access point, drawn from the secure random source.

export const PASSWORD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*_-+=";
export const ROBOT_PASSWORD_LENGTH = 12;
// Bytes from this value up are skipped, so that every symbol is equally likely.
export const BYTE_BOUND = 256 - (256 % PASSWORD_ALPHABET.length);

export type RandomBytes = (bytes: Uint8Array) => void;

const secureRandom: RandomBytes = (bytes) => {
  crypto.getRandomValues(bytes);
};

export function generate_robot_password(length = ROBOT_PASSWORD_LENGTH, random: RandomBytes = secureRandom): string {
  const symbols: string[] = [];
  while (symbols.length < length) {
    const bytes = new Uint8Array(length * 2);
    random(bytes);
    for (const byte of bytes) {
      if (symbols.length >= length) break;
      if (byte < BYTE_BOUND) symbols.push(PASSWORD_ALPHABET[byte % PASSWORD_ALPHABET.length]);
    }
  }
  return symbols.join("");
}
