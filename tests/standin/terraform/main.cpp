// A stand-in for the Terraform program: answers the commands the exporter
// runs, writes the files they write and logs every run for the tests.
#include <iostream>

#include "commands.h"
#include "invocation.h"

int main(int argc, char** argv) {
  auto inv = standin::Invocation::FromProcess(argc, argv);
  standin::LogInvocation(inv);
  standin::RouteProviderLogs(inv);
  standin::Command cmd = standin::FindCommand(inv.command);
  if (!cmd) {
    std::cerr << "Terraform has no command named \"" << inv.command << "\".\n";
    return 1;
  }
  standin::BeforeCommand(inv);
  int status = cmd(inv);
  return standin::Finish(inv, status);
}
