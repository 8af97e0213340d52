// A second program that counts usage words, for the test of two processes counting at once.
//
//   usage-count-helper FOLDER WORD TIMES
#include <cstdlib>
#include <string>

#include "app/services/usage_store.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    const int times = std::atoi(argv[3]);
    for (int i = 0; i < times; ++i) {
        tovimar::app::services::count_usage_on(argv[1], argv[2], 20513);
    }
    return 0;
}
