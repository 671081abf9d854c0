import { describe, expect, it } from "vitest";
import { BYTE_BOUND, PASSWORD_ALPHABET, generate_robot_password } from "./robotPassword";

// A random source that hands out the given bytes in order, then zeros.
function bytesFrom(values: number[]) {
  let next = 0;
  return (bytes: Uint8Array) => {
    for (let i = 0; i < bytes.length; i++) bytes[i] = next < values.length ? values[next++] : 0;
  };
}

describe("robot password generator", () => {
  it("has a 74-symbol alphabet and skips bytes from 222", () => {
    expect(PASSWORD_ALPHABET.length).toBe(74);
    expect(new Set(PASSWORD_ALPHABET).size).toBe(74);
    expect(BYTE_BOUND).toBe(222);
  });

  it.each([
    ["bytes below the bound pick byte modulo 74", [0, 1, 25, 26, 51, 52, 61, 62, 73, 74, 147, 221], "ABZaz09!=A=="],
    ["bytes of 222 and more are skipped", [222, 255, 0, 230, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], "ABCDEFGHIJKL"],
  ])("%s", (_name, values, expected) => {
    expect(generate_robot_password(12, bytesFrom(values))).toBe(expected);
  });

  it("draws again when a whole draw is skipped", () => {
    const values = [...Array(24).fill(250), ...Array.from({ length: 12 }, (_, i) => i)];
    expect(generate_robot_password(12, bytesFrom(values))).toBe("ABCDEFGHIJKL");
  });

  it("gives 12 symbols of the alphabet, a new password each time", () => {
    const first = generate_robot_password();
    const second = generate_robot_password();
    for (const password of [first, second]) {
      expect(password).toHaveLength(12);
      expect([...password].every((c) => PASSWORD_ALPHABET.includes(c))).toBe(true);
    }
    expect(first).not.toBe(second);
  });
});
