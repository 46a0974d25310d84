// The checks of file and piece indices that bindings make before the engine, which trusts them.
#pragma once

#include "python_error.hpp"

#include "quillon/file_storage.hpp"

namespace quillon::python {

inline void check_file_index(file_storage const& fs, file_index_t index)
{
    if (index < file_index_t(0) || index >= fs.end_file()) raise_error(PyExc_IndexError, "invalid file index");
}

inline void check_piece_index(file_storage const& fs, piece_index_t piece)
{
    if (piece < piece_index_t(0) || piece >= piece_index_t(fs.num_pieces()))
        raise_error(PyExc_IndexError, "invalid piece index");
}

} // namespace quillon::python
