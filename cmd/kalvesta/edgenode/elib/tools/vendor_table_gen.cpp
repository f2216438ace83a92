// Build-time tool: turns the IEEE MA-L registry in CSV form (Debian's
// ieee-data, /usr/share/ieee-data/oui.csv) into a C++ source holding the
// sorted table of vendor_table.h.
//
//   vendor_table_gen OUI_CSV OUTPUT_CPP
//
// A file that does not parse or lacks the registry's columns, or an assignment
// that is not six hex digits, fails the build with the record at fault: a silently
// short table would label devices "Unknown Vendor" for no visible reason.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <iterator>
#include <vector>

#include <csv.h>

namespace {

using Registry = std::map<uint32_t, std::string>;

std::string Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

uint32_t ParseAssignment(const std::string& text, size_t record) {
  const bool six_hex = text.size() == 6 && std::ranges::all_of(text, [](char c) {
                         return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                       });
  if (!six_hex)
    throw std::runtime_error("record " + std::to_string(record) + ": assignment \"" + text + "\" is not six hex digits");
  return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
}

using Record = std::vector<std::string>;

// Every record of the CSV file (quoted fields may hold commas, doubled
// quotes and line breaks, so a line is not a record).
std::vector<Record> ReadRecords(const std::string& csv_path) {
  std::ifstream in(csv_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  struct Collector {
    Record record;
    std::vector<Record> records;
  } collector;
  const auto on_field = [](void* field, size_t size, void* data) {
    static_cast<Collector*>(data)->record.emplace_back(static_cast<const char*>(field), size);
  };
  const auto on_record_end = [](int, void* data) {
    auto* c = static_cast<Collector*>(data);
    c->records.push_back(std::move(c->record));
    c->record.clear();
  };
  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) throw std::runtime_error("csv_init failed");
  const bool parsed = csv_parse(&parser, text.data(), text.size(), on_field, on_record_end, &collector) == text.size() &&
                      csv_fini(&parser, on_field, on_record_end, &collector) == 0;
  const std::string error = parsed ? "" : csv_strerror(csv_error(&parser));
  csv_free(&parser);
  if (!parsed)
    throw std::runtime_error("record " + std::to_string(collector.records.size() + 1) + ": " + error);
  return collector.records;
}

size_t Column(const Record& header, std::string_view name) {
  const auto at = std::ranges::find(header, name);
  if (at == header.end()) throw std::runtime_error("no column \"" + std::string(name) + "\"");
  return static_cast<size_t>(at - header.begin());
}

Registry ReadRegistry(const std::string& csv_path) {
  const std::vector<Record> records = ReadRecords(csv_path);
  if (records.empty()) throw std::runtime_error("empty file");
  const size_t kind_at = Column(records[0], "Registry");
  const size_t assignment_at = Column(records[0], "Assignment");
  const size_t name_at = Column(records[0], "Organization Name");
  const size_t needed = std::max({kind_at, assignment_at, name_at}) + 1;

  Registry registry;
  for (size_t i = 1; i < records.size(); ++i) {
    const Record& record = records[i];
    if (record.size() < needed) throw std::runtime_error("record " + std::to_string(i + 1) + ": too few fields");
    if (record[kind_at] != "MA-L") continue;
    // Some names are padded inside their quotes; a few prefixes are listed
    // more than once (reassigned blocks), and the later listing stands.
    std::string organisation = Trim(record[name_at]);
    if (!organisation.empty()) registry[ParseAssignment(Trim(record[assignment_at]), i + 1)] = organisation;
  }
  if (registry.empty()) throw std::runtime_error("no MA-L assignments found");
  return registry;
}

// A C++ string literal of the text and a terminating NUL. Every byte outside
// printable ASCII is a three-digit octal escape, which cannot swallow a
// following digit.
std::string Literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c > 0x7e) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\\0\"";
}

void WriteTable(const Registry& registry, const std::string& csv_path, std::ostream& out) {
  std::map<std::string_view, uint32_t> name_offsets;
  out << "// Generated from " << csv_path << " by vendor_table_gen at build time.\n"
      << "#include <iterator>\n\n#include \"elib/vendor_table.h\"\n\nnamespace kv::elib::detail {\n\n"
      << "const char kVendorNames[] =\n";
  uint32_t offset = 0;
  for (const auto& [oui, name] : registry) {
    if (!name_offsets.try_emplace(name, offset).second) continue;
    out << "    " << Literal(name) << "\n";
    offset += static_cast<uint32_t>(name.size() + 1);
  }
  out << "    ;\n\nconst VendorEntry kVendorEntries[] = {\n";
  char row[48];
  for (const auto& [oui, name] : registry) {
    std::snprintf(row, sizeof row, "    {0x%06x, %u},\n", oui, name_offsets.at(name));
    out << row;
  }
  out << "};\n\nconst std::size_t kVendorEntryCount = std::size(kVendorEntries);\n\n"
      << "}  // namespace kv::elib::detail\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vendor_table_gen OUI_CSV OUTPUT_CPP\n");
    return 2;
  }
  const std::string csv_path = argv[1];
  const std::filesystem::path output = argv[2];
  try {
    const Registry registry = ReadRegistry(csv_path);
    // Written aside and renamed, so a failed run never leaves half a table.
    const std::filesystem::path partial = output.string() + ".partial";
    {
      std::ofstream out(partial, std::ios::trunc);
      WriteTable(registry, csv_path, out);
      if (!out.flush()) throw std::runtime_error("cannot write " + partial.string());
    }
    std::filesystem::rename(partial, output);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vendor_table_gen: %s: %s\n", csv_path.c_str(), e.what());
    return 1;
  }
  return 0;
}
