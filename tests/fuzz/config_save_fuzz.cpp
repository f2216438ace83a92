// Any record the agent may hold, built from the input's bytes (texts that
// are not UTF-8, times at the ends of their types), saved as the holder
// saves it. The file must load, the direct reader must take it whole and
// read it as the document decoder does, and the loaded record saves to the
// very same file: from the first save on, save and load are exact.
#include <string>

#include "fuzz/fuzz_support.h"
#include "models/json_reader.h"
#include "models/models.h"
#include "support/random_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv;
  using models::Indent;
  static const bool ready = (fuzz::QuietLogs(), true);
  (void)ready;
  kv::testing::Choices choices(data, size);
  const models::Config record = kv::testing::RandomConfig(choices);

  const std::string saved = models::ToJSON(record, Indent::TwoBlanks);
  models::Config loaded;
  const util::Status status = models::DecodeOver(loaded, saved);
  fuzz::Check(status.has_value(), "a saved record loads", status ? "" : status.error().msg);

  models::Config direct;
  fuzz::Check(models::detail::DirectReader(saved).Document(direct), "the direct reader takes every saved file");
  fuzz::Check(direct == loaded, "the direct reader reads a saved file as the load does");
  models::Config document;
  const util::Status through_document = models::detail::DecodeThroughDocument(document, saved);
  fuzz::Check(through_document.has_value() && document == loaded, "the document decoder reads it alike",
              through_document ? "" : through_document.error().msg);

  models::Config compact;
  fuzz::Check(models::DecodeOver(compact, models::ToJSON(record)).has_value() && compact == loaded,
              "the compact form loads as the saved one");
  fuzz::Check(models::ToJSON(loaded, Indent::TwoBlanks) == saved, "the loaded record saves to the same file");
  return 0;
}
