/*
 * Starts the program; `run` never returns, so no status follows.
 */
#include "src/start/run.hpp"

int main()
{
    ledgerkit::run();
}
