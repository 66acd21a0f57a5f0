#!/usr/bin/env python3
"""Checks every module option that the given playbooks and task files use against `ansible-doc`.

    python3 docs/fleet/tests/module_options.py docs/fleet/upgrade.yml docs/fleet/tasks/*.yml

ansible-lint validates the options of the modules that it can load; the Windows modules are
PowerShell, which it can't, so their options go unchecked there. This takes each task's module and
arguments as Ansible itself splits them, and requires of each module that `ansible-doc` knows it,
that each option is documented (by its name or an alias), that each option documented as required
is given, and that a literal value of an option with choices is one of them.
"""

import json
import subprocess
import sys

import yaml
from ansible.errors import AnsibleParserError
from ansible.parsing.mod_args import ModuleArgsParser

TASK_LISTS = ("tasks", "pre_tasks", "post_tasks", "handlers", "block", "rescue", "always")
# Their arguments are variables or files, not module options.
ANY_ARGUMENTS = {"ansible.builtin.set_fact"}


def tasks_of(items):
    """The tasks of a list of plays, tasks or blocks, blocks' tasks included."""
    for item in items or []:
        if not isinstance(item, dict):
            continue
        lists = [key for key in TASK_LISTS if key in item]
        if lists or "hosts" in item or "import_playbook" in item:
            for key in lists:
                yield from tasks_of(item[key])
        else:
            yield item


def uses(paths):
    """(file, task name, module, arguments) for every task of the files; the module is None, and
    the arguments Ansible's error, for a task whose module Ansible can't resolve."""
    for path in paths:
        with open(path, encoding="utf-8") as stream:
            for task in tasks_of(yaml.safe_load(stream)):
                name = task.get("name", "(unnamed)")
                try:
                    action, args, _ = ModuleArgsParser(task).parse()
                except AnsibleParserError as error:
                    yield path, name, None, error.message
                    continue
                yield path, name, action, args


def documentation(modules):
    result = subprocess.run(["ansible-doc", "--json", *sorted(modules)], capture_output=True,
                            text=True, check=False)
    if result.returncode != 0:
        sys.exit(f"ansible-doc failed: {result.stderr.strip()}")
    return {name: entry["doc"] for name, entry in json.loads(result.stdout).items()}


def problems(paths):
    found = list(uses(paths))
    modules = {action for _, _, action, _ in found if action}
    print(f"{len(found)} tasks of {len(modules)} modules in {len(paths)} files")
    docs = documentation({action for _, _, action, _ in found if action})
    for path, name, action, args in found:
        where = f"{path}: {name!r}: {action}"
        if action is None:
            yield f"{path}: {name!r}: {args}"
            continue
        doc = docs.get(action)
        if not doc:
            yield f"{where}: ansible-doc knows no such module"
            continue
        if action in ANY_ARGUMENTS:
            continue
        options = doc.get("options") or {}
        names = {}
        for option, documented in options.items():
            for alias in [option, *(documented.get("aliases") or [])]:
                names[alias] = option
        # The free form of a module comes as _raw_params; its documentation calls it free_form.
        for free_form in ("free_form", "free-form"):
            if free_form in options:
                names["_raw_params"] = free_form
        for given, value in args.items():
            option = names.get(given)
            if option is None:
                yield f"{where}: no option {given!r} (it has {', '.join(sorted(options))})"
                continue
            choices = options[option].get("choices")
            if choices and not (isinstance(value, str) and ("{{" in value or "{%" in value)):
                if value not in choices:
                    yield f"{where}: {given}: {value!r} is none of {choices}"
        given_options = {names[given] for given in args if given in names}
        for option, documented in options.items():
            if documented.get("required") and option not in given_options:
                yield f"{where}: the required option {option!r} is missing"


def main():
    found = list(problems(sys.argv[1:]))
    for problem in found:
        print(problem, file=sys.stderr)
    if found:
        sys.exit(f"{len(found)} use(s) of a module that ansible-doc does not confirm")


if __name__ == "__main__":
    main()
