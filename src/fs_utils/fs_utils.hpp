// The file layer's copy module: the copy engine, the copy error, the skip rules, the
// single-file copy, tree listings and sizes, the directory walks and the worker pools.
#pragma once

#include "fs_utils/backup_entries.hpp"
#include "fs_utils/copy_engine.hpp"
#include "fs_utils/error.hpp"
#include "fs_utils/file_copy.hpp"
#include "fs_utils/paths.hpp"
#include "fs_utils/pool.hpp"
#include "fs_utils/skip_rules.hpp"
#include "fs_utils/tree.hpp"
#include "fs_utils/walks.hpp"
