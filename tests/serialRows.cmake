# Included by CTest after every program's discovered tests: the rows that
# load the machine on purpose (busy loops on twice its cores, a fork tree
# that takes one CPU, renames in a loop that every path lookup of the
# machine waits on) run alone, so that the rows beside them are not slowed
# past what they were written for, and their own load is what they mean it
# to be. A name that no test has is passed over: rename a row here too.
set_tests_properties(
  ToolCommand.WithoutAPidNamespaceAKilledHelperLeavesNothing
  ToolCommand.WithoutAPidNamespaceTheRunsBoundaryEndsAForkingTree
  InstallFlows.AForkingTreeThatATracedToolLeavesEndsWithTheRun
  ToolCommand.AMountThatAnAccountKeepsMovingStopsNoRun
  PROPERTIES RUN_SERIAL TRUE)
