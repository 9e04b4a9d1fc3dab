#include <string>
#include <vector>

#include "updater/driver.h"

int main(int argc, char** argv) {
  try {
    return kov::update::RunUpdateHelper(std::vector<std::string>(argv, argv + argc));
  } catch (...) {  // no memory for the words: no job could be read either
    return kov::update::kExitNoUsableJob;
  }
}
