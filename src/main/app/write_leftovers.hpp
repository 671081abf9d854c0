#pragma once
// What writers killed in the middle of a whole-file write left behind: the temporary copies
// beside the files, which can hold secrets (a credential file's passwords, a pairing state).

namespace quorin {

// Removes those copies from every folder that the program writes whole files in: the
// application data folder with its setup and tool folders, the per-robot, pairing, calibration
// and model folders of the lerobot cache, and the password marker's folder (that file's only).
// Copies whose writer still runs (a second copy of the program) stay. Called once at start,
// before anything reads those folders.
void remove_write_leftovers();

}  // namespace quorin
