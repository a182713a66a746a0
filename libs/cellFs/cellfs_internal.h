// Shared by the two cellFs families in this folder; included by nothing outside it.
#pragma once

#include "libs/cellFs/cellfs.h"

#include <cstdint>

// A listing read whole: ".", "..", then the other names in listing order (vfs_listing_before); the
// first entry is left pending. Null when the folder cannot be listed.
CellFsDirHandle *cellfs_dir_open(const char *host_path);
void cellfs_dir_free(CellFsDirHandle *h);
// Takes the pending entry, else the next of the listing, into h->name; false when none is left.
bool cellfs_dir_fetch(CellFsDirHandle *h);


// Creates every ancestor folder of a translated host path (the part before each '/' or '\\' after
// the first character), ignoring failures; the path itself is not created.
void cellfs_make_ancestors(const char *host_path);
