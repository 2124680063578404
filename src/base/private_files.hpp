#pragma once

// The private-file layer: the one way a store keeps its files, as one file layer sits under every store of
// a database. A store holds its folder as a chain from "/" opened without following links and checks it
// before and after a change (dir_chain), or, where its rules check a path and then open it, keeps the
// folder by that checked path (checked_path); it publishes bytes through one staged temporary with its own
// check right before the rename (publish_file in atomic_publish), reads within a limit and notices a file
// changing underneath (bounded_read), and names its temporaries by its own rule and sweeps the leftovers
// of a writer stopped before its rename (TempNameRule, temp_names). Every call that changes the disk goes
// through the file-system seam (fs_seam), so the crash-point tests reach every store alike.
//
// A store keeps only what is its own: its table of codes (each step's neutral failure mapped to its code),
// its limits, its file names and its temporary-name rule.

#include "src/base/atomic_publish.hpp"
#include "src/base/bounded_read.hpp"
#include "src/base/checked_path.hpp"
#include "src/base/dir_chain.hpp"
#include "src/base/temp_names.hpp"
