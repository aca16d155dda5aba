#include "text/analyzer.h"

#include <climits>
#include <memory>
#include <exception>
#include <new>

#include "text/sqlite.h"
#include "util/error.h"

namespace lorq::text {

// An analyser instance: a unicode61 instance configured for our rules.
struct TokenizerInstance {
  fts5_tokenizer methods{};
  Fts5Tokenizer* inner = nullptr;
};

namespace {

using Instance = TokenizerInstance;

using TokenCallback = int (*)(void* context, int flags, const char* token, int size, int start,
                              int end);

// unicode61 as found on one connection: its methods and the context FTS5 registered it with.
struct Unicode61 {
  fts5_tokenizer methods{};
  void* context = nullptr;
};

// Where the tokens unicode61 keeps go.
struct Filter {
  void* context;
  TokenCallback emit;
};

Unicode61 find_unicode61(sqlite3* db) {
  fts5_api* api = fts5_api_of(db);
  Unicode61 found;
  check(api->xFindTokenizer(api, "unicode61", &found.context, &found.methods), db,
        "Failed to find the unicode61 tokenizer");
  return found;
}

// Returns SQLITE_OK with *out set, or an SQLite error code.
int create_instance(const Unicode61& unicode61, Instance** out) {
  // Diacritics kept; letters and numbers only (unicode61's default adds private-use characters).
  const char* options[] = {"remove_diacritics", "0", "categories", "L* N*"};
  auto* instance = new (std::nothrow) Instance{unicode61.methods, nullptr};
  if (instance == nullptr) return SQLITE_NOMEM;
  const int rc = unicode61.methods.xCreate(unicode61.context, options, 4, &instance->inner);
  if (rc != SQLITE_OK) {
    delete instance;
    return rc;
  }
  *out = instance;
  return SQLITE_OK;
}

void delete_instance(Instance* instance) {
  if (instance == nullptr) return;
  if (instance->inner != nullptr) instance->methods.xDelete(instance->inner);
  delete instance;
}

int keep_short_tokens(void* context, int flags, const char* token, int size, int start, int end) {
  if (static_cast<size_t>(size) > kMaxTokenBytes) return SQLITE_OK;
  const auto* filter = static_cast<const Filter*>(context);
  return filter->emit(filter->context, flags, token, size, start, end);
}

int tokenize(Instance* instance, void* context, int flags, const char* text, int size,
             TokenCallback emit) {
  Filter filter{context, emit};
  return instance->methods.xTokenize(instance->inner, &filter, flags, text, size,
                                     keep_short_tokens);
}

// --- the FTS5 tokenizer ---

int analyzer_create(void* context, const char** arguments, int argument_count,
                    Fts5Tokenizer** out) {
  // Options would make two tables of the same index disagree about tokens; there are none.
  if (argument_count != 0) return SQLITE_ERROR;
  Instance* instance = nullptr;
  const int rc = create_instance(*static_cast<const Unicode61*>(context), &instance);
  *out = reinterpret_cast<Fts5Tokenizer*>(instance);
  return rc;
}

void analyzer_delete(Fts5Tokenizer* tokenizer) {
  delete_instance(reinterpret_cast<Instance*>(tokenizer));
}

int analyzer_tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text,
                      int size, TokenCallback emit) {
  return tokenize(reinterpret_cast<Instance*>(tokenizer), context, flags, text, size, emit);
}

void delete_unicode61(void* context) { delete static_cast<Unicode61*>(context); }

// --- analyze() ---

// unicode61 of a private in-memory connection, for analysing outside any index. The connection
// lives as long as the tokenizer is used, since the tokenizer's context belongs to it.
struct ProcessUnicode61 {
  Connection connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  Unicode61 unicode61 = find_unicode61(connection.get());
};

const Unicode61& process_unicode61() {
  static const ProcessUnicode61 process;
  return process.unicode61;
}

// Analyzer::run's callback context: the sink, and what it threw.
struct SinkCall {
  void* context;
  void (*sink)(void*, std::string_view);
  std::exception_ptr error;
};

int call_sink(void* context, int, const char* token, int size, int, int) {
  auto* call = static_cast<SinkCall*>(context);
  try {
    call->sink(call->context, std::string_view(token, static_cast<size_t>(size)));
  } catch (...) {
    // No exception crosses SQLite's frames: it is thrown again once the tokenizer returns.
    call->error = std::current_exception();
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

void check_length(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    throw TextIndexError("Text to analyse is too long: " + std::to_string(text.size()) + " bytes");
  }
}

int collect_token(void* context, int, const char* token, int size, int, int) {
  try {
    static_cast<std::vector<std::string>*>(context)->emplace_back(token, static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

}  // namespace

void register_analyzer(sqlite3* db) {
  fts5_api* api = fts5_api_of(db);
  auto unicode61 = std::make_unique<Unicode61>(find_unicode61(db));
  fts5_tokenizer methods{analyzer_create, analyzer_delete, analyzer_tokenize};
  // FTS5 owns the context (and deletes it when the connection closes) only once registered.
  check(api->xCreateTokenizer(api, kAnalyzerName, unicode61.get(), &methods, delete_unicode61), db,
        "Failed to register the text analyser");
  unicode61.release();
}

std::vector<std::string> analyze(std::string_view text) {
  check_length(text);
  // An instance per call: unicode61 folds into a buffer of the instance, so instances cannot be
  // shared between threads, and creating one is cheap next to what a caller does with the tokens.
  Instance* instance = nullptr;
  check(create_instance(process_unicode61(), &instance), nullptr, "Failed to create the analyser");
  std::vector<std::string> tokens;
  const int rc = tokenize(instance, &tokens, FTS5_TOKENIZE_DOCUMENT, text.data(),
                          static_cast<int>(text.size()), collect_token);
  delete_instance(instance);
  check(rc, nullptr, "Failed to analyse text");
  return tokens;
}

Analyzer::Analyzer() {
  check(create_instance(process_unicode61(), &instance_), nullptr, "Failed to create the analyser");
}

Analyzer::~Analyzer() { delete_instance(instance_); }

void Analyzer::run(std::string_view text, void* context, Sink sink) {
  check_length(text);
  SinkCall call{context, sink, nullptr};
  const int rc = tokenize(instance_, &call, FTS5_TOKENIZE_DOCUMENT, text.data(),
                          static_cast<int>(text.size()), call_sink);
  if (call.error) std::rethrow_exception(call.error);
  check(rc, nullptr, "Failed to analyse text");
}

}  // namespace lorq::text
