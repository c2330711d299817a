// The page files of dovaduvi-scan: the private folder under the temporary
// path where the library writes them (the output layer, tools/scan/output/,
// takes each complete page from there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dvdscan {

// Whether the first bytes of a page file are those of the file kind its
// extension names: "bmp" (BM), "jpg" (a JPEG start of image, FF D8 FF),
// "tif" (II*0 or MM0*). Other extensions name data without a signature
// ("rgb": plain pixels) and always match. Returns nullptr when they match,
// otherwise the kind expected ("a JPEG file").
const char* PageContentMismatch(const unsigned char* head, size_t size, const char* ext);
// Holds the first bytes of the page file at path to the kind ext names.
// Returns true, or false with the message that the page was not saved.
bool CheckPageContent(const std::string& path, const char* ext, std::string* error);

class PageStore {
 public:
  PageStore() = default;
  ~PageStore();
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;

  // Creates "dvdscan-<pid>-XXXXXX" (mode 0700, a name no other run has)
  // under the temporary path the library uses: $TMPDIR when it is an
  // absolute path, otherwise /tmp.
  bool CreateWorkFolder(std::string* error);
  // The folder's name, for MachineInfo.FolderName (at most 32 characters).
  const std::string& FolderName() const { return folderName_; }
  const std::string& WorkFolder() const { return workFolder_; }
  // Where the library writes the page file of an id: its name is the id
  // printed as a signed 32-bit number.
  std::string PagePath(uint32_t id) const;

  // Removes the page file of id from the work folder.
  void Discard(uint32_t id);

  // Forgets the page files that lie in the work folder now: the page the
  // library begins next is a file that is not among them.
  void MarkPagesSoFar();
  // Bytes of the page the library is writing now (the newest file of the
  // work folder that MarkPagesSoFar did not see), or -1 when there is none.
  int64_t CurrentPageBytes() const;
  // Bytes of every page file in the work folder: the page the library
  // writes and those it has not handed over yet. -1 when there is none.
  int64_t PendingBytes() const;

  // Removes the work folder with every file left in it.
  void RemoveWorkFolder();

 private:
  std::string tempPath_;           // ends with '/'
  std::string folderName_;         // "dvdscan-..."
  std::string workFolder_;         // tempPath_ + folderName_
  std::vector<std::string> seen_;  // page files of earlier pages (MarkPagesSoFar)
};

}  // namespace dvdscan
