// Iterator classes over a database's IDs.
#include "database.h"

namespace lorqpy {

struct VectorDatabaseIdIterator {
  InnerPtr inner;
  std::vector<std::string> ids;
  size_t position = 0;
};

void register_iterators(py::module_& m) {
  py::class_<VectorDatabaseIdIterator>(m, "VectorDatabaseIdIterator",
                                       "Lazy iterator over the IDs of a database.");
}

}  // namespace lorqpy
