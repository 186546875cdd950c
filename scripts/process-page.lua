-- Runs on every game page right after it is fetched. This default leaves it unchanged.
return text
