#pragma once
// The test camera library (tests/fixtures/fake_softcam.cpp) as seen from a
// test in the same process: the program's loader finds it beside the test
// programs, and this handle reads what it was given.
#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamsorin::test {

struct Rgb {
  int r, g, b;
};

class FakeCam {
 public:
  FakeCam() {
    // Our own reference keeps the library, and what it recorded, loaded
    // between cameras.
    lib_ = dlopen(TAMSORIN_FAKECAM_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!lib_) throw std::runtime_error(dlerror());
    reset_ = sym<void (*)()>("fakecam_reset");
    connected_ = sym<void (*)(bool)>("fakecam_set_connected");
    fail_ = sym<void (*)(bool)>("fakecam_set_fail_create");
    counts_ = sym<void (*)(int*)>("fakecam_counts");
    last_ = sym<size_t (*)(int32_t*, int32_t*, uint8_t*, size_t)>("fakecam_last");
    reset_();
  }
  ~FakeCam() {
    reset_();
    dlclose(lib_);
  }

  void set_connected(bool v) { connected_(v); }
  void set_fail_create(bool v) { fail_(v); }
  int creates() const { return count(0); }
  int deletes() const { return count(1); }
  int live() const { return count(2); }
  int sends() const { return count(3); }

  struct Picture {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> bgr;
    Rgb at(int x, int y) const {
      const uint8_t* p = bgr.data() + (size_t(y) * size_t(width) + size_t(x)) * 3;
      return {p[2], p[1], p[0]};
    }
  };
  Picture last() const {
    Picture p;
    size_t n = last_(&p.width, &p.height, nullptr, 0);
    p.bgr.resize(n);
    last_(&p.width, &p.height, p.bgr.data(), n);
    return p;
  }

 private:
  template <class F>
  F sym(const char* name) {
    void* s = dlsym(lib_, name);
    if (!s) throw std::runtime_error(std::string("missing ") + name);
    return reinterpret_cast<F>(s);
  }
  int count(int i) const {
    int c[5];
    counts_(c);
    return c[i];
  }

  void* lib_;
  void (*reset_)();
  void (*connected_)(bool);
  void (*fail_)(bool);
  void (*counts_)(int*);
  size_t (*last_)(int32_t*, int32_t*, uint8_t*, size_t);
};

// Names the dominant colour of a converted pixel, allowing for coding noise.
inline std::string colour_name(Rgb c) {
  auto hi = [](int v) { return v > 180; };
  auto lo = [](int v) { return v < 80; };
  if (hi(c.r) && hi(c.g) && hi(c.b)) return "white";
  if (hi(c.r) && lo(c.g) && lo(c.b)) return "red";
  if (lo(c.r) && hi(c.g) && lo(c.b)) return "green";
  if (lo(c.r) && lo(c.g) && hi(c.b)) return "blue";
  if (lo(c.r) && lo(c.g) && lo(c.b)) return "black";
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

}  // namespace tamsorin::test
