import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { nicknameProblem } from "./ownedRobots";

interface NicknameCase {
  what: string;
  nickname: string;
  repeat?: number;
  refused: string | null;
}

// The core's own table of nicknames and verdicts: the page refuses what the core refuses, in its words.
const cases = (JSON.parse(readFileSync(resolve("../tests/support/nickname_cases.json"), "utf8")) as NicknameCase[]).map(
  (c) => [c.what, c.nickname.repeat(c.repeat ?? 1), c.refused ?? undefined] as const,
);

describe("nicknameProblem", () => {
  it.each(cases)("%s", (_what, nickname, refused) => {
    expect(nicknameProblem(nickname)).toBe(refused);
  });
});

// A surrogate that stands alone cannot be sent to the core as UTF-8, so no table the core reads can hold it.
describe("nicknameProblem with a lone surrogate", () => {
  it.each([["a leading surrogate", "arm\ud800"], ["a trailing surrogate", "\udc00arm"]])("%s", (_what, nickname) => {
    expect(nicknameProblem(nickname)).toBe("Nickname cannot name the robot's files: it is not whole UTF-8 text");
  });
  it("takes a surrogate pair", () => {
    expect(nicknameProblem("arm\ud83e\udd16")).toBeUndefined();
  });
});
