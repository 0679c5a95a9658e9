"""vorl_cli/__main__.py: `python -m vorl_cli`, the same as the `vorl` command."""
from vorl_cli.main import main

raise SystemExit(main())
