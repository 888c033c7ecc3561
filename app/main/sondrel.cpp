// The survey program.
#include "app/program.h"

int main(int argc, char** argv) {
  return runSurveyProgram(argc, argv);
}
