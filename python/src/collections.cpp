// VectorDatabase: named collections.
#include <pybind11/stl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "errors.h"
#include "storage/collections.h"
#include "storage/file.h"
#include "util/error.h"
#include "database.h"

namespace lorqpy {
namespace {

void check_collection_name(const std::string& name) {
  if (name.empty()) throw py::value_error("Collection name cannot be empty");
  py::str text(name);
  bool ok = true;
  for (py::handle ch : text) {
    const std::string c = ch.cast<std::string>();
    if (c == "_") continue;
    if (!py::str(ch).attr("isalnum")().cast<bool>()) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    throw py::value_error(
        "Collection name must contain only alphanumeric characters and underscores");
  }
}

void require_persistent(const VectorDatabase& self) {
  if (!self.is_persistent) throw py::value_error("Collections require persistent storage");
}

// Marks a collection name busy in a cache for the guard's life, so that opening and deleting the
// same name never overlap. Waiting for another thread's mark happens with the interpreter lock
// released, and the cache's mutex is dropped before the interpreter lock is taken back.
class BusyName {
 public:
  BusyName(std::shared_ptr<CollectionCache> cache, std::string name)
      : cache_(std::move(cache)), name_(std::move(name)) {
    {
      std::lock_guard<std::mutex> lock(cache_->mutex);
      if (cache_->busy.insert(name_).second) return;
    }
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(cache_->mutex);
    cache_->idle.wait(lock, [&] { return cache_->busy.insert(name_).second; });
  }
  ~BusyName() {
    {
      std::lock_guard<std::mutex> lock(cache_->mutex);
      cache_->busy.erase(name_);
    }
    cache_->idle.notify_all();
  }
  BusyName(const BusyName&) = delete;
  BusyName& operator=(const BusyName&) = delete;

 private:
  std::shared_ptr<CollectionCache> cache_;
  std::string name_;
};

// The cached object for `name`, or a null object.
py::object cached_collection(CollectionCache& cache, const std::string& name) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto it = cache.objects.find(name);
  return it == cache.objects.end() ? py::object() : it->second;
}

// The stores of every collection object alive in this process, by the collection's absolute store
// path: a handle may outlive the database object that made it, and deleting the collection through
// another object must still close it. Pure C++ under its own mutex.
class OpenCollectionStores {
 public:
  void add(const std::string& key, const InnerPtr& inner) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(stores_, [](const auto& entry) { return entry.second.expired(); });
    stores_.emplace(key, inner);
  }
  // Removes and returns the live stores registered under `key`.
  std::vector<InnerPtr> take(const std::string& key) {
    std::vector<InnerPtr> out;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [first, last] = stores_.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (InnerPtr inner = it->second.lock()) out.push_back(std::move(inner));
    }
    stores_.erase(first, last);
    return out;
  }

 private:
  std::mutex mutex_;
  std::multimap<std::string, std::weak_ptr<VectorDatabaseInner>> stores_;
};

OpenCollectionStores& open_collection_stores() {
  static OpenCollectionStores* const stores = new OpenCollectionStores();  // lives to the end
  return *stores;
}

py::object collection(py::object self_obj, py::object name_obj, py::object embedding_fn) {
  VectorDatabase& self = self_obj.cast<VectorDatabase&>();
  const std::string name = arg_str(name_obj, "name");
  check_collection_name(name);
  require_persistent(self);
  const std::shared_ptr<CollectionCache> cache = self.collections;
  if (py::object found = cached_collection(*cache, name)) return found;
  const BusyName busy(cache, name);
  // Another thread may have opened it while this one waited.
  if (py::object found = cached_collection(*cache, name)) return found;
  std::error_code ec;
  lorq::create_collections_dir(self.path, ec);
  if (ec) throw std::runtime_error("Failed to create collections directory: " + ec.message());
  const std::string store_path = lorq::collection_path(self.path, name);
  std::optional<lorq::VectorStore> store;
  std::optional<std::runtime_error> failure;
  {
    py::gil_scoped_release release;
    try {
      store.emplace(lorq::VectorStore::open_with_dimensions(
          store_path, static_cast<uint32_t>(self.dimensions)));
    } catch (const std::exception& e) {
      failure.emplace(e.what());
    }
  }
  if (failure) convert_error(*failure);
  VectorDatabase child;
  child.path = store_path;
  child.inner = std::make_shared<VectorDatabaseInner>(std::move(*store));
  child.dimensions = self.dimensions;
  child.embedding_fn = embedding_fn.is_none() ? self.embedding_fn : embedding_fn;
  child.is_persistent = true;
  child.is_multi_vector = false;
  open_collection_stores().add(lorq::collection_key(store_path), child.inner);
  py::object obj = py::cast(std::move(child));
  std::lock_guard<std::mutex> lock(cache->mutex);
  cache->objects.emplace(name, obj);
  return obj;
}

std::vector<std::string> collections(const VectorDatabase& self) {
  if (!self.is_persistent) return {};
  std::error_code ec;
  std::vector<std::string> found = lorq::collection_names(self.path, ec);
  if (ec) throw std::runtime_error("Failed to read collections: " + ec.message());
  // Names Python cannot decode are left out: they could not be passed back to collection().
  std::vector<std::string> names;
  for (std::string& name : found) {
    PyObject* text =
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
    if (text == nullptr) {
      PyErr_Clear();
      continue;
    }
    Py_DECREF(text);
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void delete_collection(VectorDatabase& self, py::object name_obj) {
  require_persistent(self);
  const std::string name = arg_str(name_obj, "name");
  check_collection_name(name);
  const std::shared_ptr<CollectionCache> cache = self.collections;
  const BusyName busy(cache, name);
  const std::string store_path = lorq::collection_path(self.path, name);
  if (!lorq::collection_exists(self.path, name)) {
    throw py::value_error("Collection '" + name + "' not found");
  }
  // Every open handle is closed first, so none of them can write the files again, nor keep the
  // file lock from a new collection of the same name.
  py::object cached;
  {
    std::lock_guard<std::mutex> lock(cache->mutex);
    if (auto it = cache->objects.find(name); it != cache->objects.end()) {
      cached = std::move(it->second);
      cache->objects.erase(it);
    }
  }
  for (const InnerPtr& inner : open_collection_stores().take(lorq::collection_key(store_path))) {
    close_without_saving(inner);
  }
  // Then every file of the collection, the database file last.
  try {
    lorq::remove_database(lorq::LorqPaths::resolve(store_path));
  } catch (const lorq::StoreError& e) {
    throw std::runtime_error(std::string("Failed to delete collection: ") + e.what());
  }
}

}  // namespace

void register_collections(py::class_<VectorDatabase>& cls) {
  cls.def("collection", &collection, py::arg("name"), py::arg("embedding_fn") = py::none(),
          "collection(self, name, embedding_fn=None)\n--\n\n"
          "Return the collection name: a sub-database stored under this database's path, "
          "created on first use; the same object is returned for the same name.\n\n"
          "name: letters, digits and '_' only.\n"
          "embedding_fn: the collection's embedding function (None: this database's); ignored "
          "when the collection object already exists.");
  cls.def("collections", &collections,
          "collections(self)\n--\n\nThe names of the collections on disk, sorted.");
  cls.def("delete_collection", &delete_collection, py::arg("name"),
          "delete_collection(self, name)\n--\n\n"
          "Delete the collection name with all its files. Open handles to it are closed first: "
          "they become empty in-memory databases, as after close().");
}

}  // namespace lorqpy
