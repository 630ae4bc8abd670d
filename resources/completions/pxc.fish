# fish completion for pxc. The commands, options and fixed choices mirror
# src/cli/pxc_main.cpp; the pxc_completion test compares them with what
# pxc --help says.

set -l commands pack unpack list verify analyze export-cxp repair help
set -l readers unpack list verify

# Paths only where a command takes them.
complete -c pxc -f
complete -c pxc -n "__fish_seen_subcommand_from $commands; and not __fish_seen_subcommand_from help" -F

complete -c pxc -n "not __fish_seen_subcommand_from $commands" -s h -l help -d 'Print the commands and exit'
complete -c pxc -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version and exit'
complete -c pxc -n "not __fish_seen_subcommand_from $commands" -a pack -d 'Pack files and folders into package pngs'
complete -c pxc -n "not __fish_seen_subcommand_from $commands" -a unpack -d 'Restore every complete package among the pngs'
complete -c pxc -n "not __fish_seen_subcommand_from $commands" -a list -d 'List the files and folders of every complete package'
complete -c pxc -n "not __fish_seen_subcommand_from $commands" -a verify -d 'Check every complete package to its end, writing nothing'
complete -c pxc -n "not __fish_seen_subcommand_from $commands" -a analyze -d 'Report the packages the pngs belong to'
complete -c pxc -n "not __fish_seen_subcommand_from $commands" -a export-cxp -d 'Write a cxp file for every package that stores a password'
complete -c pxc -n "not __fish_seen_subcommand_from $commands" -a repair -d 'Write the missing or damaged pngs of a package back from its recovery pngs'
complete -c pxc -n "not __fish_seen_subcommand_from $commands" -a help -d 'Show the help of pxc, or of one of its commands'

# help: a command.
complete -c pxc -n "__fish_seen_subcommand_from help" -a "$commands"

# Every command.
complete -c pxc -n "__fish_seen_subcommand_from $commands" -s h -l help -d 'Print the options of the command and exit'
complete -c pxc -n "__fish_seen_subcommand_from $commands; and not __fish_seen_subcommand_from help" -s q -l quiet -d 'No progress bar and no warnings'

# pack
complete -c pxc -n "__fish_seen_subcommand_from pack" -s o -l output -x -a '(__fish_complete_directories)' -d 'Folder that receives the package folder'
complete -c pxc -n "__fish_seen_subcommand_from pack" -l shape -x -a 'square near-square fixed-width fixed-height fixed-size' -d 'How the png dimensions are chosen'
complete -c pxc -n "__fish_seen_subcommand_from pack" -l width -x -d 'Png width for the fixed shapes (1-20480)'
complete -c pxc -n "__fish_seen_subcommand_from pack" -l height -x -d 'Png height for the fixed shapes (1-20480)'
complete -c pxc -n "__fish_seen_subcommand_from pack" -l bits -x -a '8 16' -d 'Bits per channel'
complete -c pxc -n "__fish_seen_subcommand_from pack" -l no-alpha -d 'RGB pngs instead of RGBA'
complete -c pxc -n "__fish_seen_subcommand_from pack" -l full -d 'Scramble the file contents too'
complete -c pxc -n "__fish_seen_subcommand_from pack" -l seal -d 'Encrypt and authenticate the files with the password'
complete -c pxc -n "__fish_seen_subcommand_from pack" -l recovery -x -d 'Recovery pngs: a count N, or P% of the package pngs'
complete -c pxc -n "__fish_seen_subcommand_from pack" -l no-checks -d 'Write no checks png beside the pngs'
complete -c pxc -n "__fish_seen_subcommand_from pack" -l name -x -d 'Base name of the pngs'
complete -c pxc -n "__fish_seen_subcommand_from pack" -l compression -x -a 'auto standard' -d 'Png compression'
complete -c pxc -n "__fish_seen_subcommand_from pack" -l threads -x -d 'Threads for the auto compression (0: every core)'
complete -c pxc -n "__fish_seen_subcommand_from pack" -l ask-password -d 'Password: typed at a prompt'
complete -c pxc -n "__fish_seen_subcommand_from pack" -l exclude -x -d 'Leave out what matches PATTERN (may be repeated)'

# pack and the commands that read packages
complete -c pxc -n "__fish_seen_subcommand_from pack $readers" -l memory-level -x -a '1 2 3 4 5 6 7 8 max' -d 'Rows per step'
complete -c pxc -n "__fish_seen_subcommand_from pack $readers" -l password-file -r -F -d 'Password: first line of a text file'
complete -c pxc -n "__fish_seen_subcommand_from pack $readers" -l password-stdin -d 'Password: first line of standard input'

# unpack, list, analyze, export-cxp
complete -c pxc -n "__fish_seen_subcommand_from unpack" -s d -l destination -x -a '(__fish_complete_directories)' -d 'Folder that receives the package folders'
complete -c pxc -n "__fish_seen_subcommand_from unpack" -s o -l output -x -a '(__fish_complete_directories)' -d 'Folder that receives the package folders'
complete -c pxc -n "__fish_seen_subcommand_from unpack" -l keep-damaged -d 'Keep files that lie in damaged pngs aside as NAME.damaged'
complete -c pxc -n "__fish_seen_subcommand_from unpack" -l include -x -d 'Restore only what matches PATTERN (may be repeated)'
complete -c pxc -n "__fish_seen_subcommand_from unpack" -l no-clobber -d 'Keep every file that is there already'
complete -c pxc -n "__fish_seen_subcommand_from unpack" -l keep-newer -d 'Keep a file that is there already when it is newer'
complete -c pxc -n "__fish_seen_subcommand_from export-cxp" -s d -l destination -x -a '(__fish_complete_directories)' -d 'Folder for the cxp files'
complete -c pxc -n "__fish_seen_subcommand_from list analyze" -l json -d 'The same facts as JSON'
