#!/usr/bin/env python3
"""Writes a C++ header that holds a program of the robot as one string constant.

    embed_program.py SOURCE HEADER NAME

Lines that hold only a comment are left out, as the robot never reads them. The program is sent
inside single quotes, so one that holds a single quote fails the build.
"""
import sys


def literal(line: str) -> str:
    text = line.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t")
    return '"' + text + '\\n"'


def main() -> int:
    source, header, name = sys.argv[1:4]
    with open(source, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f]
    kept = [line for line in lines if line.strip() and not line.lstrip().startswith("#")]
    for number, line in enumerate(lines, 1):
        if "'" in line and not line.lstrip().startswith("#"):
            print(f"{source}:{number}: a single quote would end the quoted program", file=sys.stderr)
            return 1
    body = "\n    ".join(literal(line) for line in kept) or '""'
    text = (
        "#pragma once\n"
        f"// Made by the build from {source.rsplit('/', 1)[-1]}; change that file instead.\n"
        "#include <string_view>\n\n"
        "namespace quorin::robot_program {\n\n"
        f"inline constexpr std::string_view {name} =\n    {body};\n\n"
        "}  // namespace quorin::robot_program\n"
    )
    try:
        with open(header, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(header, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
