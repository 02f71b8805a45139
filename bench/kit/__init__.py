"""The kit every part uses: outside tools, the output folder, tables and text."""
