// The process's symbolizer: names from dladdr and the symbol table, demangled;
// file, line and inlined calls from the DWARF line tables through libdw, which
// is loaded on first use (without it, frames carry names only).
#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <unordered_map>

#include "runtime/pprof.h"

#ifdef STOCKWRIGHT_LIBDW_SONAME
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#endif

namespace backend::pprof {
namespace {

std::string Demangle(const char* sym) {
  int status = 0;
  char* d = abi::__cxa_demangle(sym, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : sym;
  std::free(d);
  return out;
}

// The frame of pc's function as dladdr names it.
Frame DladdrFrame(uintptr_t pc) {
  Frame f;
  f.pc = pc;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_sname) {
    f.full_name = Demangle(info.dli_sname);
    f.name = DisplayName(f.full_name);
    f.entry = reinterpret_cast<uintptr_t>(info.dli_saddr);
  }
  return f;
}

class DladdrSymbolizer : public Symbolizer {
 public:
  std::vector<Frame> Frames(uintptr_t pc) override { return {DladdrFrame(pc)}; }
};

#ifdef STOCKWRIGHT_LIBDW_SONAME

#define STOCKWRIGHT_LIBDW_FUNCS(X)                                                                           \
  X(dwfl_begin) X(dwfl_end) X(dwfl_report_begin) X(dwfl_report_end) X(dwfl_linux_proc_report)              \
  X(dwfl_linux_proc_find_elf) X(dwfl_addrmodule) X(dwfl_module_addrinfo) X(dwfl_module_addrdie)            \
  X(dwfl_module_getsrc) X(dwfl_lineinfo) X(dwarf_getscopes) X(dwarf_getscopes_die) X(dwarf_tag) X(dwarf_diename)                  \
  X(dwarf_attr_integrate) X(dwarf_formstring) X(dwarf_formudata) X(dwarf_decl_line) X(dwarf_getsrcfiles)   \
  X(dwarf_filesrc)

// libdw's entry points, or none when the library cannot be loaded.
struct Libdw {
#define STOCKWRIGHT_LIBDW_MEMBER(name) decltype(&::name) name = nullptr;
  STOCKWRIGHT_LIBDW_FUNCS(STOCKWRIGHT_LIBDW_MEMBER)
#undef STOCKWRIGHT_LIBDW_MEMBER
  bool ok = false;
  Dwfl_Callbacks callbacks{};
};

// Separate debug files are not looked for: that could reach out to a debug-info server.
int NoSeparateDebugInfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                        char**) {
  return -1;
}

const Libdw& LoadLibdw() {
  static const Libdw* lib = [] {
    auto* l = new Libdw();
    void* h = dlopen(STOCKWRIGHT_LIBDW_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!h) return l;
    bool all = true;
#define STOCKWRIGHT_LIBDW_LOAD(name)                                  \
  l->name = reinterpret_cast<decltype(&::name)>(dlsym(h, #name));     \
  all = all && l->name != nullptr;
    STOCKWRIGHT_LIBDW_FUNCS(STOCKWRIGHT_LIBDW_LOAD)
#undef STOCKWRIGHT_LIBDW_LOAD
    l->ok = all;
    l->callbacks.find_elf = l->dwfl_linux_proc_find_elf;
    l->callbacks.find_debuginfo = NoSeparateDebugInfo;
    return l;
  }();
  return *lib;
}

constexpr size_t kMaxInlineDepth = 64;

// One for the process: what libdw has read of a module stays for later profiles.
class DwarfSymbolizer : public Symbolizer {
 public:
  explicit DwarfSymbolizer(const Libdw& dw) : dw_(dw) {}
  ~DwarfSymbolizer() override {
    if (dwfl_) dw_.dwfl_end(dwfl_);
  }
  DwarfSymbolizer(const DwarfSymbolizer&) = delete;
  DwarfSymbolizer& operator=(const DwarfSymbolizer&) = delete;

  // Reports the process's modules anew when its mappings changed; libdw keeps
  // what it read of the modules that are still there.
  bool Refresh() {
    std::ifstream in("/proc/self/maps");
    std::stringstream maps;
    maps << in.rdbuf();
    std::lock_guard lock(mu_);
    if (dwfl_ && maps.str() == maps_) return true;
    if (!dwfl_) dwfl_ = dw_.dwfl_begin(&dw_.callbacks);
    if (!dwfl_) return false;
    maps_ = maps.str();
    cache_.clear();
    dw_.dwfl_report_begin(dwfl_);
    bool ok = dw_.dwfl_linux_proc_report(dwfl_, getpid()) == 0;
    ok = dw_.dwfl_report_end(dwfl_, nullptr, nullptr) == 0 && ok;
    if (!ok) maps_.clear();
    return ok;
  }

  std::vector<Frame> Frames(uintptr_t pc) override {
    std::lock_guard lock(mu_);
    auto [it, added] = cache_.try_emplace(pc);
    if (added) it->second = Expand(pc);
    return it->second;
  }

 private:
  std::string Attr(Dwarf_Die* die, int name) {
    Dwarf_Attribute a;
    const char* s = dw_.dwarf_attr_integrate(die, name, &a) ? dw_.dwarf_formstring(&a) : nullptr;
    return s ? s : "";
  }
  int64_t UData(Dwarf_Die* die, int name) {
    Dwarf_Attribute a;
    Dwarf_Word v = 0;
    if (!dw_.dwarf_attr_integrate(die, name, &a) || dw_.dwarf_formudata(&a, &v) != 0) return 0;
    return static_cast<int64_t>(v);
  }

  // pc is a return address (or one past the interrupted instruction): its call is at pc - 1.
  std::vector<Frame> Expand(uintptr_t pc) {
    Frame base = DladdrFrame(pc);
    Dwarf_Addr addr = pc - 1;
    Dwfl_Module* mod = dw_.dwfl_addrmodule(dwfl_, addr);
    if (!mod) return {base};
    if (base.full_name.empty()) {
      GElf_Off off = 0;
      GElf_Sym sym{};
      if (const char* s = dw_.dwfl_module_addrinfo(mod, addr, &off, &sym, nullptr, nullptr, nullptr)) {
        base.full_name = Demangle(s);
        base.name = DisplayName(base.full_name);
        base.entry = static_cast<uintptr_t>(addr - off);
      }
    }
    std::string file;
    int line = 0;
    if (Dwfl_Line* l = dw_.dwfl_module_getsrc(mod, addr)) {
      if (const char* f = dw_.dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr)) file = f;
    }
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = dw_.dwfl_module_addrdie(mod, addr, &bias);
    // The scopes of an inlined call continue with its abstract definition's, so its
    // caller is found among the scopes that hold the call's own entry.
    std::vector<Dwarf_Die> funcs;
    Dwarf_Die* scopes = nullptr;
    int n = cu ? dw_.dwarf_getscopes(cu, addr - bias, &scopes) : 0;
    for (int i = 0; i < n && funcs.size() < kMaxInlineDepth;) {
      int tag = dw_.dwarf_tag(&scopes[i]);
      if (tag == DW_TAG_subprogram) {
        funcs.push_back(scopes[i]);
        break;
      }
      if (tag != DW_TAG_inlined_subroutine) {
        ++i;
        continue;
      }
      funcs.push_back(scopes[i]);
      Dwarf_Die* up = nullptr;
      int m = dw_.dwarf_getscopes_die(&scopes[i], &up);
      std::free(scopes);
      scopes = up;
      n = m;
      i = 1;  // up[0] is the call itself
    }
    std::free(scopes);
    std::vector<Frame> out;
    Dwarf_Files* files = nullptr;
    size_t nfiles = 0;
    if (!funcs.empty() && dw_.dwarf_getsrcfiles(cu, &files, &nfiles) != 0) files = nullptr;
    for (size_t k = 0; k < funcs.size(); ++k) {
      Dwarf_Die* die = &funcs[k];
      Frame f = base;
      f.inlined = dw_.dwarf_tag(die) == DW_TAG_inlined_subroutine;
      if (f.inlined || f.full_name.empty()) {
        std::string linkage = Attr(die, DW_AT_linkage_name);
        const char* plain = dw_.dwarf_diename(die);
        f.full_name = !linkage.empty() ? Demangle(linkage.c_str()) : plain ? plain : f.full_name;
        f.name = DisplayName(f.full_name);
      }
      int decl = 0;
      if (dw_.dwarf_decl_line(die, &decl) == 0) f.start_line = decl;
      if (k == 0) {
        f.file = file;
        f.line = line;
      } else {
        // Called from where the inner frame was inlined.
        Dwarf_Die* inner = &funcs[k - 1];
        auto idx = static_cast<size_t>(UData(inner, DW_AT_call_file));
        const char* cf = files && idx < nfiles ? dw_.dwarf_filesrc(files, idx, nullptr, nullptr) : nullptr;
        f.file = cf ? cf : "";
        f.line = UData(inner, DW_AT_call_line);
      }
      out.push_back(std::move(f));
    }
    if (out.empty()) {
      base.file = file;
      base.line = line;
      out.push_back(std::move(base));
    }
    return out;
  }

  const Libdw& dw_;
  Dwfl* dwfl_ = nullptr;
  std::string maps_;
  std::mutex mu_;
  std::unordered_map<uintptr_t, std::vector<Frame>> cache_;
};

#endif

}  // namespace

std::string DisplayName(std::string_view s) {
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (s.substr(i, 8) == "operator") {  // its symbol's brackets are no template's: "operator<<", "operator->"
      size_t end = s.find_first_not_of("<>=-", i + 8);
      end = end == std::string_view::npos ? s.size() : end;
      if (depth == 0) out += s.substr(i, end - i);
      i = end - 1;
      continue;
    }
    if (c == '<') {
      ++depth;
      continue;
    }
    if (c == '>' && depth > 0) {
      --depth;
      continue;
    }
    if (depth == 0) out += c;
  }
  return out;
}

std::shared_ptr<Symbolizer> ProcessSymbolizer() {
#ifdef STOCKWRIGHT_LIBDW_SONAME
  static const std::shared_ptr<DwarfSymbolizer> dwarf =
      LoadLibdw().ok ? std::make_shared<DwarfSymbolizer>(LoadLibdw()) : nullptr;
  if (dwarf && dwarf->Refresh()) return dwarf;
#endif
  return std::make_shared<DladdrSymbolizer>();
}

}  // namespace backend::pprof
