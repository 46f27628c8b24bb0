// A process that keeps replacing its own image from a thread other than its main one, which has
// ended by then: the kernel then hands the pid to the thread that runs the exec and releases the
// ended main thread. Runs until it is killed. Started by the supervision tests.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

char self[4096];
char* arguments[2];

void* replace_image(void*) {
  ::execv(self, arguments);
  ::_exit(1);
}

}  // namespace

int main(int, char** argv) {
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    return 1;
  }
  self[length] = '\0';
  arguments[0] = argv[0];
  pthread_t thread{};
  if (::pthread_create(&thread, nullptr, replace_image, nullptr) != 0) {
    return 1;
  }
  // This thread alone, where returning would end the whole process.
  ::syscall(SYS_exit, 0);
}
