#include "bundle_file.h"

std::optional<Bytes> bundle_from_file_bytes(const Bytes& file) { return file; }
