#include "src/run.hpp"

int main()
{
    ledgerkit::run();
}
