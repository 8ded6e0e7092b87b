/*
 * Tries the candidate paths in order and publishes the first file that parses through one shared
 * pointer, which the text and reason lookups read. CatalogInfo owns the catalog and the pointer
 * only borrows it, so both replacing and closing go through CloseCatalogInfo, which withdraws the
 * pointer before the memory is freed. While nothing is installed the lookups answer null.
 */
#include "app/catalog.h"

#include <algorithm>

#include "app/locations.h"
#include "core/job.h"
#include "core/messages.h"
#include "platform/dos.h"

namespace {

// GetString's translation source takes no context, so the open catalog is
// reached through this one pointer; the program opens one catalog at most.
const Catalog* installedCatalog = nullptr;

const char* LookupInstalled(int32_t id, const char*) {
  return installedCatalog != nullptr ? FindCatalogText(*installedCatalog, id) : nullptr;
}

const char* LookupReason(const char* english) {
  return installedCatalog != nullptr ? FindCatalogReason(*installedCatalog, english) : nullptr;
}

// The old catalog must be closed first: CloseCatalogInfo also resets path and codeSet, so closing
// later would wipe the values set here.
void Install(CatalogInfo& info, std::unique_ptr<Catalog> catalog, const char* path) {
  CloseCatalogInfo(info);
  info.catalog = std::move(catalog);
  info.path = path;
  info.codeSet = info.catalog->codeSet;
  installedCatalog = info.catalog.get();
  SetCatalogLookup(LookupInstalled);
  SetReasonLookup(LookupReason);
}

}  // namespace

std::vector<std::string> CatalogCandidates(const char* name) {
  std::string domain = name;
  // Without a dot find returns npos, which min turns into the full length, so the name stays
  // whole.
  domain.resize(std::min(domain.find('.'), domain.size()));
  for (char& c : domain)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  domain += ".mo";

  const std::string program = ProgramDirectory();
  const std::vector<std::string> dataDirectories = DataDirectories();
  std::vector<std::string> paths;
  for (const std::string& language : PreferredLanguages()) {
    for (const std::string& variant : LanguageVariants(language)) {
      const std::string own = "catalogs/" + variant + "/" + name;
      paths.push_back(program + "/" + own);
      for (const std::string& dir : dataDirectories) {
        paths.push_back(dir + "/vellumix/" + own);
        paths.push_back(dir + "/locale/" + variant + "/LC_MESSAGES/" + domain);
      }
    }
  }
  return paths;
}

bool OpenCatalogFile(CatalogInfo& info, const char* path) {
  auto catalog = std::make_unique<Catalog>();
  if (LoadCatalogFile(path, *catalog) != CatalogStatus::Ok) return false;
  Install(info, std::move(catalog), path);
  return true;
}

void OpenCatalogInfo(CatalogInfo& info, const char* name) {
  // Closing before the search means that a search without a hit ends with the built-in texts, not
  // with the previous catalog.
  CloseCatalogInfo(info);
  for (const std::string& path : CatalogCandidates(name))
    if (OpenCatalogFile(info, path.c_str())) return;
}

void CloseCatalogInfo(CatalogInfo& info) {
  // Only the owner of the installed catalog may unhook the lookups; closing another CatalogInfo
  // leaves them working.
  if (info.catalog != nullptr && installedCatalog == info.catalog.get()) {
    SetCatalogLookup(nullptr);
    SetReasonLookup(nullptr);
    installedCatalog = nullptr;
  }
  info.catalog.reset();
  info.path.clear();
  info.codeSet = MIB_ISO_8859_1;
}

const char* InstalledCatalogText(int32_t id) {
  return installedCatalog != nullptr ? FindCatalogText(*installedCatalog, id) : nullptr;
}

const char* DosErrorDescription(int32_t code) {
  const char* english = DosErrorText(code);
  if (english == nullptr) return nullptr;
  // Error 205 is looked up as message 1205. The range check keeps other codes from reaching
  // message 1000 or ids past 1999.
  if (code >= 1 && code <= kLastDosErrorNumber)
    if (const char* translated = InstalledCatalogText(kDosErrorMessageBase + code)) return translated;
  return english;
}

void LocalizeMenu(std::span<MenuEntry> entries) {
  for (MenuEntry& entry : entries) {
    if (entry.type == MenuType::End) break;
    if (entry.labelId != 0 && entry.labelId != MENU_SEPARATOR) entry.label = GetString(entry.labelId);
  }
}
