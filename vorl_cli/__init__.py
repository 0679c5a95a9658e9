"""vorl_cli: the `vorl` command, for looking at, checking and converting VORL files.

It lives beside the `vorl` extension module and uses only its public functions;
`python -m vorl_cli` runs it like the installed `vorl` command.
"""
