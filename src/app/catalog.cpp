#include "app/catalog.h"

#include "app/locations.h"
#include "engine/messages.h"

namespace {

// GetString's translation source takes no context, so the open catalog is
// reached through this one pointer; the program opens one catalog at most.
const Catalog* installedCatalog = nullptr;

const char* LookupInstalled(int32_t id, const char*) {
  return installedCatalog != nullptr ? FindCatalogText(*installedCatalog, id) : nullptr;
}

void Install(CatalogInfo& info, std::unique_ptr<Catalog> catalog, const char* path) {
  CloseCatalogInfo(info);
  info.catalog = std::move(catalog);
  info.path = path;
  info.codeSet = info.catalog->codeSet;
  installedCatalog = info.catalog.get();
  SetCatalogLookup(LookupInstalled);
}

}  // namespace

std::vector<std::string> CatalogCandidates(const char* name) {
  std::vector<std::string> paths;
  for (const std::string& language : PreferredLanguages())
    for (const std::string& variant : LanguageVariants(language))
      for (std::string& path : ProgramFileCandidates("catalogs/" + variant + "/" + name)) paths.push_back(std::move(path));
  return paths;
}

bool OpenCatalogFile(CatalogInfo& info, const char* path) {
  auto catalog = std::make_unique<Catalog>();
  if (LoadCatalogFile(path, *catalog) != CatalogStatus::Ok) return false;
  Install(info, std::move(catalog), path);
  return true;
}

void OpenCatalogInfo(CatalogInfo& info, const char* name) {
  CloseCatalogInfo(info);
  for (const std::string& path : CatalogCandidates(name))
    if (OpenCatalogFile(info, path.c_str())) return;
}

void CloseCatalogInfo(CatalogInfo& info) {
  if (info.catalog != nullptr && installedCatalog == info.catalog.get()) {
    SetCatalogLookup(nullptr);
    installedCatalog = nullptr;
  }
  info.catalog.reset();
  info.path.clear();
  info.codeSet = MIB_ISO_8859_1;
}

void LocalizeMenu(std::span<MenuEntry> entries) {
  for (MenuEntry& entry : entries) {
    if (entry.type == MenuType::End) break;
    if (entry.labelId != 0 && entry.labelId != MENU_SEPARATOR) entry.label = GetString(entry.labelId);
  }
}
