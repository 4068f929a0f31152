#include "support/liveEnvironment.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/scratchDir.h"

namespace {

// Bounds against a corrupt or hostile block: far above what any test's process carries.
const size_t kMostEntries = 65536;
const size_t kLongestEntry = 1 << 20;

/* A file mapped into the process, at the address where its first byte lies. */
struct MappedObject {
   std::string path;
   uint64_t base;
};

/* The files of /proc/PID/maps that are mapped from their start, in the order of the file. */
std::vector<MappedObject>
MappedObjects(pid_t pid)
{
   std::vector<MappedObject> objects;
   std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
   std::string line;
   while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      if (path.empty() || path[0] != '/' || std::stoull(offset, nullptr, 16) != 0) {
         continue;
      }
      bool seen = false;
      for (const MappedObject &object : objects) {
         seen = seen || object.path == path;
      }
      if (!seen) {
         objects.push_back({path, std::stoull(range, nullptr, 16)});
      }
   }
   return objects;
}

/* Where the object defines `environ` in the process; 0 when its dynamic symbols do not. */
uint64_t
EnvironAddress(const MappedObject &object)
{
   int fd = open(object.path.c_str(), O_RDONLY | O_CLOEXEC);
   struct stat facts;
   if (fd < 0 || fstat(fd, &facts) != 0 || (size_t)facts.st_size < sizeof(Elf64_Ehdr)) {
      if (fd >= 0) {
         close(fd);
      }
      return 0;
   }
   size_t size = (size_t)facts.st_size;
   void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
   close(fd);
   if (mapped == MAP_FAILED) {
      return 0;
   }
   const char *bytes = static_cast<const char *>(mapped);
   const Elf64_Ehdr *header = reinterpret_cast<const Elf64_Ehdr *>(bytes);
   uint64_t address = 0;
   if (memcmp(bytes, ELFMAG, SELFMAG) == 0 && bytes[EI_CLASS] == ELFCLASS64 && header->e_shoff != 0 &&
       header->e_shentsize == sizeof(Elf64_Shdr) &&
       header->e_shoff + (uint64_t)header->e_shnum * sizeof(Elf64_Shdr) <= size) {
      const Elf64_Shdr *sections = reinterpret_cast<const Elf64_Shdr *>(bytes + header->e_shoff);
      for (unsigned i = 0; i < header->e_shnum && address == 0; i++) {
         const Elf64_Shdr &symbols = sections[i];
         if (symbols.sh_type != SHT_DYNSYM || symbols.sh_link >= header->e_shnum ||
             symbols.sh_offset + symbols.sh_size > size) {
            continue;
         }
         const Elf64_Shdr &names = sections[symbols.sh_link];
         if (names.sh_offset + names.sh_size > size) {
            continue;
         }
         const Elf64_Sym *symbol = reinterpret_cast<const Elf64_Sym *>(bytes + symbols.sh_offset);
         for (size_t n = symbols.sh_size / sizeof(Elf64_Sym); n > 0; n--, symbol++) {
            const char *name = bytes + names.sh_offset + symbol->st_name;
            if (symbol->st_shndx == SHN_UNDEF || symbol->st_name >= names.sh_size ||
                memchr(name, '\0', names.sh_size - symbol->st_name) == nullptr || strcmp(name, "environ") != 0) {
               continue;
            }
            // A position-independent object's symbols are relative to where it was loaded.
            address = (header->e_type == ET_DYN ? object.base : 0) + symbol->st_value;
            break;
         }
      }
   }
   munmap(mapped, size);
   return address;
}

bool
ReadAt(int memory, uint64_t address, void *into, size_t size)
{
   return address <= (uint64_t)LLONG_MAX && pread(memory, into, size, (off_t)address) == (ssize_t)size;
}

/* The NUL-terminated text at address, read a piece at a time: a page may end anywhere after it. */
bool
ReadText(int memory, uint64_t address, std::string *text)
{
   text->clear();
   char piece[256];
   while (text->size() < kLongestEntry) {
      // A read that runs into an unmapped page ends short, after the bytes before it.
      ssize_t got = pread(memory, piece, sizeof piece, (off_t)(address + text->size()));
      if (got <= 0) {
         return false;
      }
      const char *end = (const char *)memchr(piece, '\0', (size_t)got);
      text->append(piece, end != nullptr ? (size_t)(end - piece) : (size_t)got);
      if (end != nullptr) {
         return true;
      }
   }
   return false;
}

}  // namespace

bool
LiveEnvironment(pid_t pid, std::vector<std::string> *entries)
{
   entries->clear();
   // The executable's own copy, where a copy relocation made one, is the one everybody reads; else the C
   // library's. The executable is mapped first.
   uint64_t environAddress = 0;
   for (const MappedObject &object : MappedObjects(pid)) {
      if ((environAddress = EnvironAddress(object)) != 0) {
         break;
      }
   }
   int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
   uint64_t array = 0;
   bool read = environAddress != 0 && memory >= 0 && ReadAt(memory, environAddress, &array, sizeof array);
   for (size_t at = 0; read && array != 0; at++) {
      uint64_t entry = 0;
      if (at == kMostEntries || !ReadAt(memory, array + at * sizeof entry, &entry, sizeof entry)) {
         read = false;
      } else if (entry == 0) {
         break;
      } else {
         std::string text;
         read = ReadText(memory, entry, &text);
         entries->push_back(text);
      }
   }
   if (memory >= 0) {
      close(memory);
   }
   return read;
}

std::vector<std::string>
StartingEnvironment(pid_t pid)
{
   std::vector<std::string> entries;
   std::istringstream block(ReadWholeFile("/proc/" + std::to_string(pid) + "/environ"));
   std::string entry;
   while (std::getline(block, entry, '\0')) {
      entries.push_back(entry);
   }
   return entries;
}

std::optional<std::string>
EnvironmentValue(const std::vector<std::string> &entries, const std::string &name)
{
   for (const std::string &entry : entries) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
         return entry.substr(name.size() + 1);
      }
   }
   return std::nullopt;
}
