// Call forms of dirprov's record exports as remote administration requests
// name them. SetPosition sends only its 4-byte position and GetLength its
// record, each reading back only the result.
#include "kscat/calls.h"

using kscat::CallShape;

KSCAT_CALLS(dirprov, "dirprov.DLL",
            {
                {"DirectoryAdd", CallShape::kRecord, "DirectoryRecord"},
                {"DirectoryEdit", CallShape::kEdit, "DirectoryRecord"},
                {"DirectoryRemove", CallShape::kRecord, "DirectoryRecord"},
                {"DirectoryGet", CallShape::kRecord, "DirectoryRecord"},
                {"DirectoryFindFirst", CallShape::kRecord, "DirectoryRecord"},
                {"DirectoryFindNext", CallShape::kRecord, "DirectoryRecord"},
                {"SetPosition", CallShape::kPosition, nullptr},
                {"GetLength", CallShape::kRecord, "DirectoryRecord"},
            });
