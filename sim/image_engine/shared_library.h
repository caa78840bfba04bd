// A shared library the image engine loads when it is first made, kept loaded for the life of the
// process (emulator engines may outlive any one owner). Loading a large library at program start
// costs every boardsim run, test and fault-matrix worker milliseconds of relocations, even those
// that boot only the host build.
#pragma once

namespace sim {

class SharedLibrary {
public:
  // `what` names the library's role in error messages. Throws std::runtime_error
  // "<what>: cannot load <file>: <reason>".
  SharedLibrary(const char *file, const char *what);

  // Sets `function` to the library's function `name`; throws std::runtime_error
  // "<what>: <file> has no function <name>".
  template <typename F> void find(F &function, const char *name) const {
    function = reinterpret_cast<F>(symbol(name));
  }

private:
  void *symbol(const char *name) const;

  void *handle_;
  const char *file_;
  const char *what_;
};

} // namespace sim
