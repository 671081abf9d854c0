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
